#include "Render.h"

namespace fenlux
{

namespace
{
    const juce::Colour paper { 0xfff4f4f2 }, ink { 0xff222222 }, grid { 0x22222222 },
                       inputColour { 0xff9a9a9a }, outputColour { 0xff1f5fa8 }, reductionColour { 0xffc0392b };

    /** A panel with a dB axis on the left and time along the bottom. */
    struct Panel
    {
        juce::Rectangle<float> area;
        float topDb, bottomDb;
        double seconds;

        float x (double t) const   { return area.getX() + (float) (t / seconds) * area.getWidth(); }
        float y (float db) const   { return juce::jmap (juce::jlimit (bottomDb, topDb, db), topDb, bottomDb, area.getY(), area.getBottom()); }

        void drawAxes (juce::Graphics& g, const juce::String& yLabel, float dbStep, bool timeLabels) const
        {
            g.setFont (juce::FontOptions (13.0f));

            for (auto db = topDb; db >= bottomDb - 0.01f; db -= dbStep)
            {
                g.setColour (grid);
                g.drawHorizontalLine ((int) y (db), area.getX(), area.getRight());
                g.setColour (ink);
                g.drawText (juce::String ((int) std::round (db)), juce::Rectangle<float> (area.getX() - 44, y (db) - 8, 38, 16),
                            juce::Justification::centredRight);
            }

            const auto step = niceStep (seconds / 10.0);
            for (double t = 0; t <= seconds + 1.0e-9; t += step)
            {
                g.setColour (grid);
                g.drawVerticalLine ((int) x (t), area.getY(), area.getBottom());

                if (timeLabels)
                {
                    g.setColour (ink);
                    g.drawText (juce::String (t, step < 1.0 ? 1 : 0), juce::Rectangle<float> (x (t) - 30, area.getBottom() + 4, 60, 16),
                                juce::Justification::centredTop);
                }
            }

            g.setColour (ink);
            g.drawRect (area, 1.0f);

            juce::Graphics::ScopedSaveState saved (g);
            g.addTransform (juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi, area.getX() - 60, area.getCentreY()));
            g.drawText (yLabel, juce::Rectangle<float> (area.getX() - 60 - area.getHeight() / 2, area.getCentreY() - 10, area.getHeight(), 20),
                        juce::Justification::centred);
        }

        void drawCurve (juce::Graphics& g, const std::vector<float>& values, double secondsPerPoint, juce::Colour colour) const
        {
            if (values.empty())
                return;

            juce::Path p;
            p.startNewSubPath (x (0), y (values[0]));
            for (size_t i = 1; i < values.size(); ++i)
                p.lineTo (x ((double) i * secondsPerPoint), y (values[i]));

            g.setColour (colour);
            g.strokePath (p, juce::PathStrokeType (1.2f));
        }

        static double niceStep (double rough)
        {
            const auto magnitude = std::pow (10.0, std::floor (std::log10 (std::max (rough, 1.0e-3))));
            for (auto m : { 1.0, 2.0, 5.0, 10.0 })
                if (m * magnitude >= rough)
                    return m * magnitude;
            return 10.0 * magnitude;
        }
    };
}

void writePlot (const Summary& s, const juce::File& png, const juce::String& title)
{
    constexpr int width = 1200, height = 640;
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (paper);

    const auto seconds = std::max (s.seconds, 1.0e-3);
    const auto secondsPerPoint = seconds / (double) std::max<size_t> (1, s.inputDb.size());
    const auto deepest = std::floor (std::min (-6.0f, s.maxGainReductionDb * 1.1f) / 3.0f) * 3.0f;

    const Panel levels { { 90, 50, width - 120, 330 }, 0.0f, -60.0f, seconds };
    const Panel reduction { { 90, 420, width - 120, 170 }, 0.0f, deepest, seconds };

    g.setColour (ink);
    g.setFont (juce::FontOptions (16.0f, juce::Font::bold));
    g.drawText (title, juce::Rectangle<int> (90, 12, width - 120, 24), juce::Justification::centredLeft);

    levels.drawAxes (g, "Level (dBFS, RMS over 10 ms)", 10.0f, false);
    levels.drawCurve (g, s.inputDb, secondsPerPoint, inputColour);
    levels.drawCurve (g, s.outputDb, secondsPerPoint, outputColour);

    reduction.drawAxes (g, "Gain reduction (dB)", deepest < -24.0f ? 6.0f : 3.0f, true);
    reduction.drawCurve (g, s.gainReductionDb, secondsPerPoint, reductionColour);

    g.setColour (ink);
    g.setFont (juce::FontOptions (13.0f));
    g.drawText ("Time (s)", juce::Rectangle<int> (90, height - 26, width - 120, 18), juce::Justification::centred);

    // Legend, top right of the level panel.
    const std::pair<juce::Colour, const char*> legend[] = { { inputColour, "input" }, { outputColour, "output" }, { reductionColour, "gain reduction" } };
    auto x = (float) width - 360;
    for (const auto& [colour, name] : legend)
    {
        g.setColour (colour);
        g.fillRect (x, 20.0f, 18.0f, 3.0f);
        g.setColour (ink);
        g.drawText (name, juce::Rectangle<float> (x + 24, 12, 100, 18), juce::Justification::centredLeft);
        x += 110;
    }

    juce::PNGImageFormat format;
    juce::TemporaryFile temp (png);
    {
        juce::FileOutputStream out (temp.getFile());
        if (! out.openedOk() || ! format.writeImageToStream (image, out))
            throw Problem { "cannot write the plot " + png.getFullPathName() };
    }

    if (! temp.overwriteTargetFileWithTemporary())
        throw Problem { "cannot write the plot " + png.getFullPathName() };
}

} // namespace fenlux
