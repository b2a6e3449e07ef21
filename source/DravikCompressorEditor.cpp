#include "DravikCompressorEditor.h"

namespace
{
    namespace Palette
    {
        const juce::Colour background { 0xffbbbbbb };
        const juce::Colour ink        { 0xff222222 };
        const juce::Colour track      { 0x59222222 };
        const juce::Colour frame      { 0x1a222222 };
    }

    /** The triangle inside a slider's bounds: narrowed by `inset` on each side, `topStrip` taken
        off the top and then `bottomStrip` off the bottom, each cut limited to what is left. */
    struct Triangle
    {
        Triangle (int width, int height, float inset, float topStrip, float bottomStrip)
        {
            const auto span = std::max (0.0f, (float) width - 2.0f * inset);
            const auto h = std::max ((float) height, 0.0f);
            left = inset;
            right = inset + span;
            apexX = inset + 0.5f * span;
            top = std::min (h, topStrip);
            bottom = h - std::min (h - top, bottomStrip);
        }

        float left, right, apexX, top, bottom;
    };

    // Drawn and mouse triangles differ: the mouse one is a little larger, so the ends of the
    // range are easy to reach.
    Triangle drawnTriangle (const juce::Component& c)  { return { c.getWidth(), c.getHeight(), 17.0f, 17.0f, 39.0f }; }
    Triangle mouseTriangle (const juce::Component& c)  { return { c.getWidth(), c.getHeight(), 16.0f, 16.0f, 26.0f }; }

    constexpr float thumbDiameter = 26.0f, thumbLift = 2.0f;
}

//==============================================================================
TriangleSlider::TriangleSlider()
{
    setSliderStyle (LinearBar);
    setTextBoxStyle (TextBoxBelow, false, 60, 22);
}

TriangleSlider::~TriangleSlider() = default;

void TriangleSlider::resized()
{
    setTextBoxStyle (TextBoxBelow, false, (int) std::max (0.0f, (float) getWidth() - 32.0f), 22);
    Slider::resized();
}

juce::Rectangle<float> TriangleSlider::thumbBoundsFor (float proportion) const
{
    const auto t = drawnTriangle (*this);
    const auto p = juce::jlimit (0.0f, 1.0f, proportion);

    // Up the left side to the apex over the first half of the range, down the right side over the second.
    juce::Point<float> centre;

    if (p <= 0.5f)
    {
        const auto s = 2.0f * p;
        centre = { t.left + s * (t.apexX - t.left), t.bottom + s * (t.top - t.bottom) };
    }
    else
    {
        const auto s = 2.0f * (p - 0.5f);
        centre = { t.apexX + s * (t.right - t.apexX), t.top + s * (t.bottom - t.top) };
    }

    centre.y -= thumbLift;
    const auto radius = 0.5f * thumbDiameter;
    return { centre.x - radius, centre.y - radius, thumbDiameter, thumbDiameter };
}

void TriangleSlider::paint (juce::Graphics& g)
{
    const auto t = drawnTriangle (*this);

    juce::Path outline;
    outline.startNewSubPath (t.left, t.bottom);
    outline.lineTo (t.apexX, t.top);
    outline.lineTo (t.right, t.bottom);
    outline.closeSubPath();

    g.setColour (Palette::ink);
    g.strokePath (outline, juce::PathStrokeType (1.0f));
    g.drawEllipse (thumbBoundsFor ((float) valueToProportionOfLength (getValue())), 1.0f);
}

std::optional<float> TriangleSlider::proportionAt (juce::Point<float> position) const
{
    const auto t = mouseTriangle (*this);
    const bool onLeftSide = position.x <= t.apexX;    // the apex column itself counts as left

    const juce::Point<float> from = onLeftSide ? juce::Point<float> { t.left, t.bottom } : juce::Point<float> { t.apexX, t.top };
    const juce::Point<float> to   = onLeftSide ? juce::Point<float> { t.apexX, t.top }   : juce::Point<float> { t.right, t.bottom };

    const auto side = to - from;
    const auto lengthSquared = side.x * side.x + side.y * side.y;

    // A side of zero length (a slider no bigger than its insets) gives no direction to project on.
    if (lengthSquared <= 0.0f)
        return std::nullopt;

    const auto along = (position - from).getDotProduct (side) / lengthSquared;
    const auto halfProportion = along < 0.0f ? 0.0f : 0.5f * std::min (1.0f, along);
    return onLeftSide ? halfProportion : 0.5f + halfProportion;
}

void TriangleSlider::setValueFromMouse (const juce::MouseEvent& e)
{
    if (const auto proportion = proportionAt (e.position))
        setValue (proportionOfLengthToValue (*proportion), juce::sendNotificationSync);
}

void TriangleSlider::mouseDown (const juce::MouseEvent& e)
{
    gesture.reset();
    gesture = std::make_unique<ScopedDragNotification> (*this);
    setValueFromMouse (e);
}

void TriangleSlider::mouseDrag (const juce::MouseEvent& e)
{
    setValueFromMouse (e);
}

void TriangleSlider::mouseUp (const juce::MouseEvent& e)
{
    gesture.reset();
    Slider::mouseUp (e);
}

void TriangleSlider::mouseDoubleClick (const juce::MouseEvent& e)
{
    // The return to the default is a gesture of its own.
    gesture.reset();
    Slider::mouseDoubleClick (e);
}

//==============================================================================
DravikCompressorEditor::MonospaceLNF::MonospaceLNF()
    : monoFont (juce::FontOptions (juce::Font::getDefaultSansSerifFontName(), juce::Font::getDefaultStyle(), 14.0f))
{
}

DravikCompressorEditor::MonospaceLNF::~MonospaceLNF() = default;

void DravikCompressorEditor::MonospaceLNF::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                                const juce::Colour& backgroundColour,
                                                                bool shouldDrawButtonAsHighlighted,
                                                                bool shouldDrawButtonAsDown)
{
    auto colour = backgroundColour.withMultipliedSaturation (button.hasKeyboardFocus (true) ? 1.3f : 0.9f)
                                  .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f);

    if (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted)
        colour = colour.contrasting (shouldDrawButtonAsDown ? 0.2f : 0.05f);

    const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f);

    g.setColour (colour);
    g.fillRect (bounds);
    g.setColour (button.findColour (juce::ComboBox::outlineColourId));
    g.drawRect (bounds, 1.0f);
}

juce::Font DravikCompressorEditor::MonospaceLNF::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    auto font = monoFont;
    font.setHeight (std::min (16.0f, (float) buttonHeight * 0.9f));
    return font;
}

juce::Font DravikCompressorEditor::MonospaceLNF::getPopupMenuFont()
{
    auto font = monoFont;
    font.setHeight (13.0f);
    return font;
}

juce::Font DravikCompressorEditor::MonospaceLNF::getLabelFont (juce::Label&)
{
    auto font = monoFont;
    font.setHeight (13.0f);
    return font;
}

//==============================================================================
const DravikCompressorEditor::Control DravikCompressorEditor::controls[8] = {
    { &DravikCompressorEditor::thresholdSlider, &DravikCompressorEditor::thresholdLabel, &DravikCompressorEditor::thresholdAttachment, ParamIDs::threshold,   "THRESHOLD" },
    { &DravikCompressorEditor::ratioSlider,     &DravikCompressorEditor::ratioLabel,     &DravikCompressorEditor::ratioAttachment,     ParamIDs::ratio,       "RATIO" },
    { &DravikCompressorEditor::attackSlider,    &DravikCompressorEditor::attackLabel,    &DravikCompressorEditor::attackAttachment,    ParamIDs::attack,      "ATTACK" },
    { &DravikCompressorEditor::releaseSlider,   &DravikCompressorEditor::releaseLabel,   &DravikCompressorEditor::releaseAttachment,   ParamIDs::release,     "RELEASE" },
    { &DravikCompressorEditor::makeupSlider,    &DravikCompressorEditor::makeupLabel,    &DravikCompressorEditor::makeupAttachment,    ParamIDs::makeup,      "MAKE UP" },
    { &DravikCompressorEditor::kneeWidthSlider, &DravikCompressorEditor::kneeLabel,      &DravikCompressorEditor::kneeWidthAttachment, ParamIDs::kneeWidth,   "KNEE" },
    { &DravikCompressorEditor::rmsWindowSlider, &DravikCompressorEditor::smoothingLabel, &DravikCompressorEditor::rmsWindowAttachment, ParamIDs::rmsWindowMs, "SMOOTHING" },
    { &DravikCompressorEditor::sidAmountSlider, &DravikCompressorEditor::sidechainLabel, &DravikCompressorEditor::sidAmountAttachment, ParamIDs::sidAmount,   "SIDECHAIN" },
};

DravikCompressorEditor::DravikCompressorEditor (DravikCompressor& p)
    : AudioProcessorEditor (p), compressor (p)
{
    setLookAndFeel (&lnf);

    for (const auto& c : controls)
    {
        auto& slider = this->*c.slider;
        auto& label = this->*c.label;
        styleSlider (slider);
        addAndMakeVisible (slider);
        styleLabel (label, c.caption);
        addAndMakeVisible (label);

        // The timer repaints the whole window ten times a second, and almost always nothing in it
        // has changed: each control keeps its pixels and draws again only after it repaints itself
        // (its value moved, it was dragged, typed into or hovered).
        slider.setBufferedToImage (true);
        label.setBufferedToImage (true);
    }

    for (const auto& c : controls)
        this->*c.attachment = std::make_unique<Attachment> (compressor.apvts, c.parameterId, this->*c.slider);

    setOpaque (true);   // the background fills the window, so nothing behind it is drawn
    timerCallback();
    startTimer (100);
    setSize (width, height);
}

DravikCompressorEditor::~DravikCompressorEditor()
{
    setLookAndFeel (nullptr);
}

void DravikCompressorEditor::styleSlider (juce::Slider& s)
{
    s.setSliderStyle (juce::Slider::LinearVertical);
    s.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 22);
    s.setColour (juce::Slider::textBoxBackgroundColourId, Palette::background);
    s.setColour (juce::Slider::textBoxTextColourId, Palette::ink);
    s.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    s.setColour (juce::Slider::trackColourId, Palette::track);
    s.setColour (juce::Slider::thumbColourId, Palette::ink);
}

void DravikCompressorEditor::styleLabel (juce::Label& l, const juce::String& text)
{
    l.setText (text, juce::dontSendNotification);
    l.setJustificationType (juce::Justification::centred);
    l.setColour (juce::Label::textColourId, Palette::ink);
}

void DravikCompressorEditor::resized()
{
    // Two rows of four, the controls in table order, each a caption above its slider.
    auto area = getLocalBounds().reduced (40);
    const juce::Rectangle<int> rows[] = { area.removeFromTop ((area.getHeight() - 40) / 2), area.withTrimmedTop (40) };
    const auto columnWidth = rows[0].getWidth() / 4;
    const auto pad = (int) ((float) columnWidth * 0.15f);
    const auto innerWidth = std::max (0, columnWidth - 2 * pad);

    for (int i = 0; i < (int) std::size (controls); ++i)
    {
        const auto& row = rows[i / 4];
        const auto x = row.getX() + (i % 4) * columnWidth + pad;
        const auto innerHeight = std::max (0, row.getHeight());
        const auto captionHeight = std::min (22, innerHeight);

        (this->*controls[i].label).setBounds (x, row.getY(), innerWidth, captionHeight);
        (this->*controls[i].slider).setBounds (x, row.getY() + captionHeight + 2, innerWidth, std::max (0, innerHeight - captionHeight - 8));
    }
}

void DravikCompressorEditor::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
    g.setColour (Palette::frame);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);
}

void DravikCompressorEditor::paintOverChildren (juce::Graphics& g)
{
    // The value boxes have no outline of their own; their frames go over them, as if each box
    // sat centred below its slider at its nominal size.
    g.setColour (Palette::ink);

    for (const auto& c : controls)
    {
        const auto* s = &(this->*c.slider);
        if (s->getTextBoxPosition() == juce::Slider::NoTextBox)
            continue;

        const auto b = s->getBounds();
        const auto boxWidth = s->getTextBoxWidth(), boxHeight = s->getTextBoxHeight();
        g.drawRect (juce::Rectangle<float> ((float) (b.getX() + (b.getWidth() - boxWidth) / 2),
                                            (float) (b.getBottom() - boxHeight),
                                            (float) boxWidth, (float) boxHeight), 1.0f);
    }
}

void DravikCompressorEditor::timerCallback()
{
    // The whole window again, but only when something it shows may have moved since the last
    // tick; an idle window costs nothing to keep up. (The controls repaint themselves anyway.)
    auto now = shown;
    now.size = getLocalBounds();

    for (size_t i = 0; i < ParamIDs::all.size(); ++i)
        now.values[i] = compressor.apvts.getRawParameterValue (ParamIDs::all[i])->load (std::memory_order_relaxed);

    if (std::exchange (shown, now) != now)
        repaint();
}
