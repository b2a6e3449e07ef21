// The window without a display: layout, the triangle's geometry and mouse mapping, painting into
// an image, and the binding of the sliders to the parameters.

#include "ProcessorHelpers.h"
#include "DravikCompressorEditor.h"

#include <gtest/gtest.h>

namespace
{
    const char* const controlIds[] = { ParamIDs::threshold, ParamIDs::ratio, ParamIDs::attack, ParamIDs::release,
                                       ParamIDs::makeup, ParamIDs::kneeWidth, ParamIDs::rmsWindowMs, ParamIDs::sidAmount };
    const char* const captions[] = { "THRESHOLD", "RATIO", "ATTACK", "RELEASE",
                                     "MAKE UP", "KNEE", "SMOOTHING", "SIDECHAIN" };

    // The editor adds each slider, then its caption, in control order.
    TriangleSlider& sliderOf (DravikCompressorEditor& e, int index)
    {
        return *dynamic_cast<TriangleSlider*> (e.getChildComponent (2 * index));
    }

    juce::Label& captionOf (DravikCompressorEditor& e, int index)
    {
        return *dynamic_cast<juce::Label*> (e.getChildComponent (2 * index + 1));
    }

    juce::Label& valueBoxOf (juce::Slider& s)
    {
        for (auto* child : s.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return *label;

        throw std::runtime_error ("slider without a value box");
    }

    juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> position, int clicks = 1,
                              juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                 juce::MouseInputSource::defaultTiltY, &c, &c, now, position, now, clicks, false };
    }

    float value (DravikCompressor& c, const char* id)  { return helpers::realValue (c, id); }

    void setValue (DravikCompressor& c, const char* id, float v)  { helpers::set (c, id, v); }

    juce::Image snapshot (juce::Component& c)
    {
        juce::Image image (juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
        juce::Graphics g (image);
        c.paintEntireComponent (g, true);
        return image;
    }

    int brightness (juce::Colour c)  { return (c.getRed() + c.getGreen() + c.getBlue()) / 3; }

    /** Pumps the message loop for a while, as a host's event loop would. */
    void runMessageLoop (int milliseconds)
    {
        juce::Timer::callAfterDelay (milliseconds, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    struct GestureRecorder : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { events.push_back ("value " + std::to_string (index)); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { events.push_back ("begin " + std::to_string (index)); }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { events.push_back ("end " + std::to_string (index)); }

        std::vector<std::string> events;
    };
}

TEST (Editor, OpensAt700x380WithTheControlsLaidOutInTwoRows)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);

    EXPECT_EQ (e.getWidth(), 700);
    EXPECT_EQ (e.getHeight(), 380);
    EXPECT_FALSE (e.isResizable());
    ASSERT_EQ (e.getNumChildComponents(), 16);

    const int columns[] = { 63, 218, 373, 528 };
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (captions[i]);
        const auto x = columns[i % 4];
        const auto row = i < 4 ? 0 : 170;

        EXPECT_EQ (captionOf (e, i).getText(), captions[i]);
        EXPECT_EQ (captionOf (e, i).getBounds(), juce::Rectangle<int> (x, 40 + row, 109, 22));
        EXPECT_EQ (sliderOf (e, i).getBounds(), juce::Rectangle<int> (x, 64 + row, 109, 100));
        EXPECT_EQ (valueBoxOf (sliderOf (e, i)).getBounds(), juce::Rectangle<int> (16, 78, 77, 22));
        EXPECT_EQ (sliderOf (e, i).getSliderStyle(), juce::Slider::LinearVertical);
        EXPECT_TRUE (sliderOf (e, i).isTextBoxEditable());
    }
}

TEST (Editor, LayoutDegradesWithoutFailingAtOtherSizes)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);

    e.setSize (80, 380);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (sliderOf (e, i).getWidth(), 0);

    e.setSize (700, 120);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (sliderOf (e, i).getHeight(), 0);
        EXPECT_EQ (captionOf (e, i).getHeight(), 0);
    }

    e.setSize (0, 0);
    snapshot (e);
}

TEST (TriangleSlider, ThumbTravelsUpTheLeftSideAndDownTheRight)
{
    TriangleSlider s;
    s.setSize (109, 100);

    struct Case { float proportion; juce::Rectangle<float> square; };
    const Case cases[] = {
        { 0.0f,  { 4.0f, 46.0f, 26.0f, 26.0f } },
        { 0.25f, { 22.75f, 24.0f, 26.0f, 26.0f } },
        { 0.5f,  { 41.5f, 2.0f, 26.0f, 26.0f } },
        { 0.75f, { 60.25f, 24.0f, 26.0f, 26.0f } },
        { 1.0f,  { 79.0f, 46.0f, 26.0f, 26.0f } },
        { -3.0f, { 4.0f, 46.0f, 26.0f, 26.0f } },     // out of range: the nearer end
        { 7.0f,  { 79.0f, 46.0f, 26.0f, 26.0f } },
    };

    for (const auto& k : cases)
        EXPECT_EQ (s.thumbBoundsFor (k.proportion), k.square) << k.proportion;
}

TEST (TriangleSlider, AClickSelectsItsProjectionOntoTheNearerSide)
{
    TriangleSlider s;
    s.setSize (109, 100);

    struct Case { float x, y, proportion; };
    const Case cases[] = {
        { 16.0f, 74.0f, 0.0f },
        { 54.5f, 16.0f, 0.5f },        // the apex column counts as left
        { 93.0f, 74.0f, 1.0f },
        { 35.25f, 45.0f, 0.25f },
        { 54.6f, 16.0f, 0.500397f },   // just right of the apex, continuous with the left
        { 0.0f, 0.0f, 0.379262f },     // outside the triangle still sets a value
        { 100.0f, 10.0f, 0.644828f },
        { 5.0f, 90.0f, 0.0f },
        { 108.0f, 99.0f, 1.0f },
        { -500.0f, 300.0f, 0.0f },     // far beyond the ends: pinned
        { 900.0f, 300.0f, 1.0f },
    };

    for (const auto& k : cases)
    {
        const auto p = s.proportionAt ({ k.x, k.y });
        ASSERT_TRUE (p.has_value());
        EXPECT_NEAR (*p, k.proportion, 1.0e-6f) << k.x << ", " << k.y;
    }
}

TEST (TriangleSlider, ACollapsedTriangleLeavesTheValueAlone)
{
    TriangleSlider s;
    s.setRange (0.0, 10.0);
    s.setValue (3.0);
    s.setSize (32, 16);

    EXPECT_FALSE (s.proportionAt ({ 5.0f, 5.0f }).has_value());
    s.mouseDown (mouseAt (s, { 5.0f, 5.0f }));
    s.mouseUp (mouseAt (s, { 5.0f, 5.0f }));
    EXPECT_EQ (s.getValue(), 3.0);
}

TEST (TriangleSlider, ValueBoxFollowsTheWidth)
{
    TriangleSlider s;
    s.setSize (60, 100);
    EXPECT_EQ (s.getTextBoxWidth(), 28);
    s.setSize (31, 100);
    EXPECT_EQ (s.getTextBoxWidth(), 0);
    EXPECT_EQ (s.getTextBoxHeight(), 22);
    EXPECT_EQ (s.getTextBoxPosition(), juce::Slider::TextBoxBelow);
}

// A click and drag is one gesture for the host: begin on the press, values while dragging, end
// on the release; any mouse button does the same and opens no menu.
TEST (Editor, DraggingATriangleIsOneGestureThatReachesTheParameter)
{
    for (auto button : { juce::ModifierKeys::leftButtonModifier, juce::ModifierKeys::rightButtonModifier })
    {
        DravikCompressor c;
        DravikCompressorEditor e (c);
        GestureRecorder recorder;
        c.addListener (&recorder);

        auto& slider = sliderOf (e, 0);
        const juce::ModifierKeys mods (button);
        slider.mouseDown (mouseAt (slider, { 16.0f, 74.0f }, 1, mods));
        EXPECT_FLOAT_EQ (value (c, ParamIDs::threshold), -40.0f);
        slider.mouseDrag (mouseAt (slider, { 54.5f, 16.0f }, 1, mods));
        EXPECT_FLOAT_EQ (value (c, ParamIDs::threshold), -10.0f);
        slider.mouseDrag (mouseAt (slider, { 400.0f, 300.0f }, 1, mods));
        EXPECT_FLOAT_EQ (value (c, ParamIDs::threshold), 20.0f);
        slider.mouseUp (mouseAt (slider, { 400.0f, 300.0f }, 1, mods));

        c.removeListener (&recorder);
        ASSERT_GE (recorder.events.size(), 3u);
        EXPECT_EQ (recorder.events.front(), "begin 0");
        EXPECT_EQ (recorder.events.back(), "end 0");
        EXPECT_EQ (std::count (recorder.events.begin(), recorder.events.end(), "begin 0"), 1);
        EXPECT_EQ (std::count (recorder.events.begin(), recorder.events.end(), "value 0"), 3);
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    }
}

TEST (Editor, ClicksInTheValueBoxGoToTheValueBox)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);
    auto& slider = sliderOf (e, 0);

    EXPECT_EQ (slider.getComponentAt (50, 90), &valueBoxOf (slider));
    EXPECT_EQ (slider.getComponentAt (50, 50), &slider);
}

TEST (Editor, DoubleClickReturnsTheDefault)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);
    setValue (c, ParamIDs::threshold, 12.0f);

    auto& slider = sliderOf (e, 0);
    slider.mouseDown (mouseAt (slider, { 30.0f, 60.0f }, 2));
    slider.mouseDoubleClick (mouseAt (slider, { 30.0f, 60.0f }, 2));
    slider.mouseUp (mouseAt (slider, { 30.0f, 60.0f }, 2));
    EXPECT_FLOAT_EQ (value (c, ParamIDs::threshold), -6.0f);
}

TEST (Editor, SlidersAndParametersFollowEachOtherBothWays)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);

    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (controlIds[i]);
        auto* p = c.apvts.getParameter (controlIds[i]);
        auto& slider = sliderOf (e, i);

        // Host to window: the slider and its value box show the parameter.
        p->setValueNotifyingHost (0.25f);
        EXPECT_NEAR (slider.getValue(), p->convertFrom0to1 (0.25f), 1.0e-6);
        EXPECT_EQ (valueBoxOf (slider).getText(), p->getCurrentValueAsText());

        // Window to host, snapped to the parameter's step.
        slider.setValue (p->convertFrom0to1 (0.75f), juce::sendNotificationSync);
        EXPECT_NEAR (p->getValue(), p->convertTo0to1 (p->convertFrom0to1 (0.75f)), 1.0e-6f);
        EXPECT_NEAR (p->getValue(), 0.75f, 0.005f);
    }

    // Parameters without a control move nothing in the window.
    std::vector<double> before;
    for (int i = 0; i < 8; ++i)
        before.push_back (sliderOf (e, i).getValue());
    for (auto* id : { ParamIDs::mode, "topology", "postSmoothMs", "scFreq", "outputZero" })
        c.apvts.getParameter (id)->setValueNotifyingHost (1.0f);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (sliderOf (e, i).getValue(), before[(size_t) i]);
}

TEST (Editor, TypingIntoAValueBoxSetsTheParameterThroughItsText)
{
    DravikCompressor c;
    DravikCompressorEditor e (c);

    struct Case { int control; const char* text; float expected; const char* shown; };
    const Case cases[] = {
        { 0, "-12.34",   -12.3f,  "-12.3 dB" },
        { 3, "0.5 s",    500.0f,  "500 ms" },
        { 3, "1.00 s",   1000.0f, "1.00 s" },     // the text it shows reads back unchanged
        { 7, "25 %",     0.25f,   "25 %" },
        { 1, "rubbish",  1.0f,    "1.0:1" },
    };

    for (const auto& k : cases)
    {
        auto& box = valueBoxOf (sliderOf (e, k.control));
        box.setText (k.text, juce::sendNotificationSync);
        EXPECT_NEAR (value (c, controlIds[k.control]), k.expected, 1.0e-4f) << k.text;
        EXPECT_EQ (box.getText(), k.shown) << k.text;
    }
}

TEST (Editor, ReopeningShowsTheSameValuesAndNoTimerOutlivesTheWindow)
{
    DravikCompressor c;
    std::vector<double> shown;

    {
        std::unique_ptr<juce::AudioProcessorEditor> first (c.createEditor());
        auto& e = dynamic_cast<DravikCompressorEditor&> (*first);
        for (int i = 0; i < 8; ++i)
            sliderOf (e, i).setValue (sliderOf (e, i).proportionOfLengthToValue (0.1 * (i + 1)), juce::sendNotificationSync);
        for (int i = 0; i < 8; ++i)
            shown.push_back (sliderOf (e, i).getValue());
        runMessageLoop (250);
    }

    runMessageLoop (350);    // timer ticks that would hit the closed window

    std::unique_ptr<juce::AudioProcessorEditor> second (c.createEditor());
    auto& e = dynamic_cast<DravikCompressorEditor&> (*second);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (sliderOf (e, i).getValue(), shown[(size_t) i]) << controlIds[i];
    EXPECT_TRUE (c.hasEditor());
}

TEST (Editor, PaintsItsBackgroundFrameValueBoxFramesTrianglesAndThumbs)
{
    DravikCompressor c;
    setValue (c, ParamIDs::threshold, -40.0f);        // thumb at the bottom-left corner
    DravikCompressorEditor e (c);
    const auto image = snapshot (e);

    const juce::Colour background (0xffbbbbbb), ink (0xff222222);
    const auto frame = background.interpolatedWith (ink, (float) 0x1a / 255.0f);

    EXPECT_EQ (image.getPixelAt (350, 190), background);
    EXPECT_EQ (image.getPixelAt (1, 190), background);

    // The window frame: one pixel of 10 % ink on every edge.
    for (auto [x, y] : { std::pair { 0, 190 }, { 699, 190 }, { 350, 0 }, { 350, 379 } })
        EXPECT_NEAR (brightness (image.getPixelAt (x, y)), brightness (frame), 2) << x << ", " << y;

    // Value box frames in ink, over the boxes: (79, 142, 77, 22) for the first slider.
    EXPECT_LT (brightness (image.getPixelAt (79 + 38, 142)), 60);
    EXPECT_LT (brightness (image.getPixelAt (79, 142 + 11)), 60);
    EXPECT_LT (brightness (image.getPixelAt (79 + 76, 142 + 11)), 60);

    // The first triangle's left side (from (80, 125) to (117.5, 81)) and its base are drawn.
    EXPECT_LT (brightness (image.getPixelAt (98, 103)), 160);
    EXPECT_LT (brightness (image.getPixelAt (117, 125)), 160);

    // The thumb: threshold sits at its minimum, bottom-left; ratio (4:1) sits on the left side.
    const auto firstThumb = sliderOf (e, 0).thumbBoundsFor (0.0f) + sliderOf (e, 0).getPosition().toFloat();
    EXPECT_LT (brightness (image.getPixelAt ((int) firstThumb.getCentreX(), (int) firstThumb.getY())), 160);
    const auto apexThumb = sliderOf (e, 0).thumbBoundsFor (0.5f) + sliderOf (e, 0).getPosition().toFloat();
    EXPECT_EQ (image.getPixelAt ((int) apexThumb.getCentreX(), (int) apexThumb.getY()), background);

    // After the host moves it to the maximum, the thumb is at the bottom-right corner.
    setValue (c, ParamIDs::threshold, 20.0f);
    const auto moved = snapshot (e);
    const auto lastThumb = sliderOf (e, 0).thumbBoundsFor (1.0f) + sliderOf (e, 0).getPosition().toFloat();
    EXPECT_LT (brightness (moved.getPixelAt ((int) lastThumb.getCentreX(), (int) lastThumb.getY())), 160);
    EXPECT_EQ (moved.getPixelAt ((int) firstThumb.getCentreX(), (int) firstThumb.getY()), background);
}

TEST (LookAndFeel, FontsAndButtons)
{
    DravikCompressorEditor::MonospaceLNF lnf;
    juce::TextButton button ("OK");

    EXPECT_FLOAT_EQ (lnf.getTextButtonFont (button, 10).getHeight(), 9.0f);
    EXPECT_FLOAT_EQ (lnf.getTextButtonFont (button, 18).getHeight(), 16.0f);
    EXPECT_FLOAT_EQ (lnf.getTextButtonFont (button, 40).getHeight(), 16.0f);
    EXPECT_FLOAT_EQ (lnf.getPopupMenuFont().getHeight(), 13.0f);

    juce::Label label;
    label.setFont (juce::FontOptions ("Serif", 30.0f, juce::Font::bold));
    const auto font = lnf.getLabelFont (label);
    EXPECT_FLOAT_EQ (font.getHeight(), 13.0f);
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FALSE (font.isBold());

    // Buttons: a plain filled square, half as opaque when disabled, and no failure at zero size.
    auto fillOf = [&lnf] (juce::TextButton& b, bool highlighted, bool down)
    {
        juce::Image image (juce::Image::ARGB, std::max (1, b.getWidth()), std::max (1, b.getHeight()), true);
        juce::Graphics g (image);
        lnf.drawButtonBackground (g, b, juce::Colour (0xff3060c0), highlighted, down);
        return image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2);
    };

    button.setSize (40, 20);
    const auto enabled = fillOf (button, false, false);
    button.setEnabled (false);
    const auto disabled = fillOf (button, false, false);
    button.setEnabled (true);
    EXPECT_EQ (enabled.getAlpha(), 255);
    EXPECT_NEAR (disabled.getAlpha(), 128, 1);
    EXPECT_EQ (fillOf (button, true, true), fillOf (button, false, true));     // down wins
    EXPECT_NE (fillOf (button, true, false), enabled);

    for (auto [w, h] : { std::pair { 0, 0 }, { 1, 1 }, { 0, 20 } })
    {
        button.setSize (w, h);
        fillOf (button, false, false);
    }
}
