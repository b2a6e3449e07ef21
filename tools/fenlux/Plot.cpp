/*
 * Draws two pictures as PNG: level and gain-reduction traces for a set of renders, and a measured
 * static curve beside its gain over time. Each writePlot first derives its scales from the data,
 * because a Panel is fixed once built and maps every value through them. Axes go down first and
 * curves over them, and savePng then encodes the image in memory and passes it to writeWhole. The
 * OutputFile belongs to the caller, so the plot appears at its target only when the OutputFiles
 * that owns it is committed.
 */
#include "Outputs.h"
#include "Render.h"
#include "Curve.h"

namespace fenlux
{

namespace
{
    const juce::Colour paper { 0xfff4f4f2 }, ink { 0xff222222 }, grid { 0x22222222 }, mark { 0xffd68910 },
                       inputColour { 0xff9a9a9a }, outputColour { 0xff1f5fa8 }, reductionColour { 0xffc0392b };

    // Rounds a rough spacing up to 1, 2, 5 or 10 times a power of ten. For 0.3 the magnitude is
    // 0.1; 0.1 and 0.2 are too small, so the step is 0.5.
    double niceStep (double rough)
    {
        // The floor of 0.001 keeps log10 away from zero. A zero step would leave the grid loop in
        // drawAxes running forever.
        const auto magnitude = std::pow (10.0, std::floor (std::log10 (std::max (rough, 1.0e-3))));
        for (auto m : { 1.0, 2.0, 5.0, 10.0 })
            if (m * magnitude >= rough)
                return m * magnitude;
        // Reached only if rounding in log10 or pow leaves ten times the magnitude just short of
        // `rough`.
        return 10.0 * magnitude;
    }

    /** A panel: x from left to right, y from top to bottom, a grid, and labels on both axes. */
    struct Panel
    {
        juce::Rectangle<float> area;
        // Needs left < right and bottom < top: x() divides by the first span, and the clamping in
        // both mappings relies on the order.
        double left, right;
        float top, bottom;

        // Values outside the range are clamped, so a curve that leaves the scale runs along the
        // panel's edge instead of over its neighbours.
        float x (double v) const  { return area.getX() + (float) ((juce::jlimit (left, right, v) - left) / (right - left)) * area.getWidth(); }
        float y (float v) const   { return juce::jmap (juce::jlimit (bottom, top, v), top, bottom, area.getY(), area.getBottom()); }

        // An empty xLabel drops the tick numbers as well as the title, for a panel that shares the
        // time axis of the one below it. Both steps must be positive, or the loops do not end.
        void drawAxes (juce::Graphics& g, const juce::String& xLabel, const juce::String& yLabel, double xStep, float yStep) const
        {
            g.setFont (juce::FontOptions (13.0f));

            // Counts down from the top edge. The 0.01 of slack keeps the bottom line when repeated
            // float subtraction lands slightly below it.
            for (auto v = top; v >= bottom - 0.01f; v -= yStep)
            {
                g.setColour (grid);
                g.drawHorizontalLine ((int) y (v), area.getX(), area.getRight());
                g.setColour (ink);
                g.drawText (juce::String ((int) std::round (v)), juce::Rectangle<float> (area.getX() - 44, y (v) - 8, 38, 16),
                            juce::Justification::centredRight);
            }

            // Starts at the first multiple of the step inside the panel, so labels are round
            // numbers whatever `left` is: from -58 with a step of 6, the first line is at -54.
            for (auto v = std::ceil (left / xStep) * xStep; v <= right + 1.0e-9; v += xStep)
            {
                g.setColour (grid);
                g.drawVerticalLine ((int) x (v), area.getY(), area.getBottom());

                if (xLabel.isNotEmpty())
                {
                    g.setColour (ink);
                    g.drawText (juce::String (v, xStep < 1.0 ? 1 : 0), juce::Rectangle<float> (x (v) - 30, area.getBottom() + 4, 60, 16),
                                juce::Justification::centredTop);
                }
            }

            g.setColour (ink);
            g.drawRect (area, 1.0f);
            if (xLabel.isNotEmpty())
                g.drawText (xLabel, area.withY (area.getBottom() + 20).withHeight (18), juce::Justification::centred);

            // Restores the graphics state on return, so the rotation applies to the y label alone
            // and not to the curves drawn next.
            juce::Graphics::ScopedSaveState saved (g);
            g.addTransform (juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi, area.getX() - 60, area.getCentreY()));
            // The box is centred on the pivot and as long as the panel is high; turned a quarter
            // anticlockwise, it runs up the panel's left side.
            g.drawText (yLabel, juce::Rectangle<float> (area.getX() - 60 - area.getHeight() / 2, area.getCentreY() - 10, area.getHeight(), 20),
                        juce::Justification::centred);
        }

        /** values[i] at x = firstX + i * xPerPoint. */
        void drawCurve (juce::Graphics& g, const std::vector<float>& values, double firstX, double xPerPoint, juce::Colour colour) const
        {
            // values[0] below needs at least one point; an empty series leaves just the axes.
            if (values.empty())
                return;

            juce::Path p;
            p.startNewSubPath (x (firstX), y (values[0]));
            for (size_t i = 1; i < values.size(); ++i)
                p.lineTo (x (firstX + (double) i * xPerPoint), y (values[i]));

            g.setColour (colour);
            g.strokePath (p, juce::PathStrokeType (1.4f));
        }
    };

    void drawTitle (juce::Graphics& g, const juce::String& title, juce::Rectangle<int> area)
    {
        g.setColour (ink);
        g.setFont (juce::FontOptions (16.0f, juce::Font::bold));
        g.drawText (title, area, juce::Justification::centredLeft);
    }

    void drawLegend (juce::Graphics& g, std::initializer_list<std::pair<juce::Colour, const char*>> entries, float x, float y)
    {
        g.setFont (juce::FontOptions (13.0f));
        for (const auto& [colour, name] : entries)
        {
            g.setColour (colour);
            g.fillRect (x, y + 8.0f, 18.0f, 3.0f);
            g.setColour (ink);
            g.drawText (name, juce::Rectangle<float> (x + 24, y, 110, 18), juce::Justification::centredLeft);
            x += 120;
        }
    }

    // Encoding to memory first gives writeWhole the complete bytes, which it needs for the
    // byte-for-byte read back.
    void savePng (const juce::Image& image, OutputFile& png)
    {
        juce::MemoryOutputStream bytes;
        if (! juce::PNGImageFormat().writeImageToStream (image, bytes))
            throw Problem { "cannot draw the plot " + png.getTarget().getFullPathName() };
        writeWhole (png, bytes.getData(), bytes.getDataSize());
    }
}

//==============================================================================
void writePlot (const std::vector<PlotRow>& rows, OutputFile& png, const juce::String& title)
{
    constexpr int width = 1200;
    const bool single = rows.size() == 1;
    const int levelHeight = single ? 330 : 210, reductionHeight = single ? 170 : 110;
    // Label, levels, gap, reduction, then 40 for the time labels and axis title. One row gives 590
    // and an image 640 high; two rows give 410 each and 870. The steps of `top` in the drawing
    // loop must add up to the same sum.
    const int rowHeight = 30 + levelHeight + 20 + reductionHeight + 40;
    const int height = 50 + (int) rows.size() * rowHeight;

    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (paper);
    drawTitle (g, title, { 90, 12, width - 120, 24 });
    drawLegend (g, { { inputColour, "input" }, { outputColour, "output" }, { reductionColour, "gain reduction" } }, (float) width - 390, 14);

    // One scale for every row, so the renders compare at a glance.
    double seconds = 1.0e-3;
    // Gain reduction is negative here, so the deepest is the minimum. Starting at -6 keeps a
    // readable scale when little or nothing was reduced.
    float deepest = -6.0f;
    for (const auto& row : rows)
    {
        seconds = std::max (seconds, row.summary.seconds);
        // The extra tenth leaves room under the deepest point. With the rounding below, -10
        // becomes -11 and then -12, a multiple of the 3 dB grid.
        deepest = std::min (deepest, row.summary.maxGainReductionDb * 1.1f);
    }
    deepest = std::floor (deepest / 3.0f) * 3.0f;
    const auto timeStep = niceStep (seconds / 10.0);

    int top = 50;
    for (const auto& row : rows)
    {
        const auto& s = row.summary;
        // Spreads the points evenly over the row's own length: 500 points in 10 s are 0.02 s
        // apart. A render shorter than the longest therefore ends before the right edge.
        const auto perPoint = s.inputDb.empty() ? 1.0 : s.seconds / (double) s.inputDb.size();

        g.setColour (ink);
        g.setFont (juce::FontOptions (14.0f, juce::Font::bold));
        g.drawText (row.label, juce::Rectangle<int> (90, top, width - 120, 22), juce::Justification::centredLeft);
        top += 30;

        const Panel levels { { 90.0f, (float) top, (float) width - 120, (float) levelHeight }, 0.0, seconds, 0.0f, -60.0f };
        const Panel reduction { { 90.0f, (float) (top + levelHeight + 20), (float) width - 120, (float) reductionHeight }, 0.0, seconds, 0.0f, deepest };

        levels.drawAxes (g, {}, single ? "Level (dBFS, RMS)" : "Level (dBFS)", timeStep, single ? 10.0f : 20.0f);
        levels.drawCurve (g, s.inputDb, 0.0, perPoint, inputColour);
        // The output has its own spacing because its point count may differ from the input's. The
        // gain reduction below reuses the input's, so those two series must be equally long.
        levels.drawCurve (g, s.outputDb, 0.0, s.outputDb.empty() ? 1.0 : s.seconds / (double) s.outputDb.size(), outputColour);

        reduction.drawAxes (g, "Time (s)", "Gain reduction (dB)", timeStep, deepest < -24.0f ? 6.0f : 3.0f);
        reduction.drawCurve (g, s.gainReductionDb, 0.0, perPoint, reductionColour);

        top += levelHeight + 20 + reductionHeight + 40;
    }

    savePng (image, png);
}

//==============================================================================
void writePlot (const CurveMeasurement& m, OutputFile& png, const juce::String& title)
{
    constexpr int width = 1200, height = 600;
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (paper);
    drawTitle (g, title, { 90, 12, width - 120, 24 });

    // The static curve, with the 1:1 line, the threshold, the knee and the ratio marked.
    float highest = 0.0f;
    for (auto v : m.outputDb)
        highest = std::max (highest, v);
    // At least 0, and otherwise the next multiple of 6 up: a peak of 2.5 dB gives 6.
    const auto yTop = std::ceil (highest / 6.0f) * 6.0f;

    // inputDb must not be empty and must rise, since its ends become the panel's range. Its first
    // level is also the bottom of the y axis, so lower outputs lie on that edge.
    const Panel curve { { 90, 60, 460, 460 }, m.inputDb.front(), m.inputDb.back(), yTop, m.inputDb.front() };
    curve.drawAxes (g, "Input level (dBFS, tone peak)", "Output level (dBFS)", 6.0, 6.0f);

    // The knee as measured, shaded; the threshold as set, a line.
    g.setColour (mark.withAlpha (0.2f));
    // The 2 extra pixels keep the band visible when the knee starts and ends at the same level.
    g.fillRect (juce::Rectangle<float>::leftTopRightBottom (curve.x (m.kneeStartDb), curve.area.getY(),
                                                            curve.x (m.kneeEndDb) + 2.0f, curve.area.getBottom()));
    g.setColour (mark);
    g.drawVerticalLine ((int) curve.x (m.thresholdDb), curve.area.getY(), curve.area.getBottom());

    const float dashes[] = { 4.0f, 4.0f };
    g.setColour (inputColour);
    g.drawDashedLine ({ curve.x (curve.left), curve.y ((float) curve.left), curve.x (curve.right), curve.y ((float) curve.right) }, dashes, 2);
    // Positions come from the first level and sweepStepDb, not from inputDb itself, so the sweep
    // must be evenly spaced by that step.
    curve.drawCurve (g, m.outputDb, m.inputDb.front(), (double) m.sweepStepDb, outputColour);

    g.setColour (ink);
    g.setFont (juce::FontOptions (13.0f));
    // Each removeFromTop takes a line off this strip, which puts the second text under the first.
    auto note = curve.area.reduced (10).removeFromTop (60);
    g.drawText ("set: threshold " + juce::String (m.thresholdDb, 1) + " dB (line), "
                    + (m.kneeWidthDb > 0 ? "knee " + juce::String (m.kneeWidthDb, 1) + " dB" : juce::String ("hard knee"))
                    + ", ratio " + juce::String (m.ratio, 1) + ":1",
                note.removeFromTop (18), juce::Justification::centredLeft);
    g.drawText ("measured: knee " + juce::String (m.kneeStartDb, 1) + " to " + juce::String (m.kneeEndDb, 1) + " dBFS (shaded), "
                    + (m.measuredRatio > 0 ? "ratio " + juce::String (m.measuredRatio, 2) + ":1 above it"
                                           : "still in the knee at 0 dBFS"),
                note.removeFromTop (18), juce::Justification::centredLeft);

    // The gain over time across the level steps, with the 63 % times marked.
    const auto seconds = (double) m.gainDb.size() * m.secondsPerPoint;
    // gainDb needs at least one point: with none, the -100 start would put the top of the scale
    // below its bottom.
    float lowest = 0.0f, highestGain = -100.0f;
    for (auto v : m.gainDb)
    {
        lowest = std::min (lowest, v);
        highestGain = std::max (highestGain, v);
    }
    // Leaves at least 1 dB free at each end, rounded out to multiples of 3: gains from -14 to 0
    // give a scale from -15 to 3.
    const auto gainTop = std::ceil ((highestGain + 1.0f) / 3.0f) * 3.0f;
    const auto gainBottom = std::floor ((lowest - 1.0f) / 3.0f) * 3.0f;

    const Panel time { { 680, 60, 490, 460 }, 0.0, seconds, gainTop, gainBottom };
    time.drawAxes (g, "Time (s)", "Gain (dB)", niceStep (seconds / 8.0), gainTop - gainBottom > 24.0f ? 6.0f : 3.0f);

    g.setColour (mark);
    // A negative time means there is no measurement, and then only the level step itself is
    // marked. A step at 1 s with an attack of 10 ms gets lines at 1 and 1.01 s.
    for (const auto& [at, ms] : { std::pair { m.stepUpSeconds, m.measuredAttackMs }, std::pair { m.stepDownSeconds, m.measuredReleaseMs } })
    {
        g.drawVerticalLine ((int) time.x (at), time.area.getY(), time.area.getBottom());
        if (ms >= 0)
            g.drawVerticalLine ((int) time.x (at + ms / 1000.0), time.area.getY(), time.area.getBottom());
    }

    time.drawCurve (g, m.gainDb, 0.0, m.secondsPerPoint, reductionColour);

    g.setColour (ink);
    auto timeNote = time.area.reduced (10).removeFromBottom (40);
    // Short times get a second decimal: 9.876 prints as 9.88 ms, 12.34 as 12.3 ms. Negative times
    // print as a dash, matching the line left out above.
    auto msText = [] (double ms) { return ms < 0 ? juce::String ("-") : juce::String (ms, ms < 10.0 ? 2 : 1) + " ms"; };
    g.drawText ("tone " + juce::String (m.lowDb, 0) + " -> " + juce::String (m.highDb, 0) + " -> " + juce::String (m.lowDb, 0)
                    + " dBFS; to 63 %: attack " + msText (m.measuredAttackMs) + ", release " + msText (m.measuredReleaseMs),
                timeNote.removeFromTop (18), juce::Justification::centredLeft);
    g.drawText ("set: attack " + juce::String (m.attackMs, 1) + " ms, release " + juce::String (m.releaseMs, 0) + " ms",
                timeNote.removeFromTop (18), juce::Justification::centredLeft);

    savePng (image, png);
}

} // namespace fenlux
