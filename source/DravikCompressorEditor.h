#pragma once

#include "DravikCompressor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

//==============================================================================
/** A slider drawn as an isosceles triangle standing on its base, with a round thumb that climbs
    the left side from the minimum to the apex (the middle of the range) and goes down the right
    side to the maximum. A click or drag anywhere sets the value from its projection onto the
    nearer slanted side; the editable value box sits below the triangle.
*/
class TriangleSlider : public juce::Slider
{
public:
    TriangleSlider();
    ~TriangleSlider() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** The proportion of the range (0 to 1) that a click at this point selects, or nothing when
        the mouse triangle has collapsed to a point. */
    std::optional<float> proportionAt (juce::Point<float> position) const;

    /** The square the thumb is drawn in for a proportion of the range. */
    juce::Rectangle<float> thumbBoundsFor (float proportion) const;

private:
    void setValueFromMouse (const juce::MouseEvent&);

    // A click or drag is one change gesture, so hosts that record automation by touch and the
    // hosts' undo see the user's move as one.
    std::unique_ptr<ScopedDragNotification> gesture;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TriangleSlider)
};

//==============================================================================
/** The plug-in's fixed 700 x 380 window: eight triangle sliders with captions in two rows. */
class DravikCompressorEditor : public juce::AudioProcessorEditor,
                               private juce::Timer
{
public:
    explicit DravikCompressorEditor (DravikCompressor&);
    ~DravikCompressorEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    static void styleSlider (juce::Slider&);
    static void styleLabel (juce::Label&, const juce::String& text);

    //==============================================================================
    /** Plain square buttons and one sans-serif font, 13 high on labels and value boxes. */
    class MonospaceLNF : public juce::LookAndFeel_V4
    {
    public:
        MonospaceLNF();
        ~MonospaceLNF() override;

        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
        juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
        juce::Font getPopupMenuFont() override;
        juce::Font getLabelFont (juce::Label&) override;

    private:
        juce::Font monoFont;
    };

    static constexpr int width = 700, height = 380;

private:
    void timerCallback() override;

    using Attachment = juce::AudioProcessorValueTreeState::SliderAttachment;

    /** One of the eight controls: its slider, caption and attachment, the parameter it is bound to
        and its caption's text, in the window's order (two rows of four). */
    struct Control
    {
        TriangleSlider DravikCompressorEditor::* slider;
        juce::Label DravikCompressorEditor::* label;
        std::unique_ptr<Attachment> DravikCompressorEditor::* attachment;
        const char* parameterId;
        const char* caption;
    };
    static const Control controls[8];

    MonospaceLNF lnf;
    DravikCompressor& compressor;

    TriangleSlider thresholdSlider, ratioSlider, attackSlider, releaseSlider,
                   makeupSlider, kneeWidthSlider, rmsWindowSlider, sidAmountSlider;

    juce::Label thresholdLabel, ratioLabel, attackLabel, releaseLabel,
                makeupLabel, kneeLabel, smoothingLabel, sidechainLabel;

    std::unique_ptr<Attachment> thresholdAttachment, ratioAttachment, attackAttachment, releaseAttachment,
                                makeupAttachment, kneeWidthAttachment, rmsWindowAttachment, sidAmountAttachment;

    /** What the window showed at the last repaint. */
    struct Shown
    {
        juce::Rectangle<int> size;
        std::array<float, ParamIDs::all.size()> values {};

        bool operator!= (const Shown& other) const  { return size != other.size || values != other.values; }
    };
    Shown shown;   // starts empty, so the first tick always repaints

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DravikCompressorEditor)
};
