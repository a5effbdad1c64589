// The line rasteriser (zero-width and dashed polylines, span clipping), the
// stroke and text commands.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "canvas_support.h"

extern "C" {
#include "lines.h"
}

using namespace canvas_test;

namespace {

struct Recorder {
    LineContext ctx;
    std::vector<std::vector<std::array<int, 3>>> calls; // per call: x, y, width
    std::vector<int> foreground;

    static void spans(LineContext *c, int n, SpicePoint *p, int *w, int, int fg)
    {
        auto *r = reinterpret_cast<Recorder *>(c);
        std::vector<std::array<int, 3>> call;
        for (int i = 0; i < n; i++)
            call.push_back({p[i].x, p[i].y, w[i]});
        r->calls.push_back(call);
        r->foreground.push_back(fg);
    }
    static void rects(LineContext *, int, pixman_rectangle32_t *, int) {}

    Recorder(int w, int h, int cap = 0)
    {
        static const LineContextOps ops = {spans, rects};
        std::memset(&ctx, 0, sizeof ctx);
        ctx.width = w;
        ctx.height = h;
        ctx.rop = SPICE_ROP_COPY;
        ctx.cap_style = cap;
        ctx.ops = &ops;
    }
    std::string dump() const
    {
        std::string s;
        for (const auto &c : calls) {
            s += "[";
            for (const auto &sp : c)
                s += "(" + std::to_string(sp[0]) + "," + std::to_string(sp[1]) + "," +
                     std::to_string(sp[2]) + ")";
            s += "]";
        }
        return s;
    }
};

std::string zeroLine(int w, int h, int cap, std::vector<SpicePoint> pts, int mode = 0)
{
    Recorder r(w, h, cap);
    spice_canvas_zero_line(&r.ctx, mode, int(pts.size()), pts.data());
    return r.dump();
}

TEST(ZeroLines, EndpointsCapsAndClosedPolylines)
{
    EXPECT_EQ(zeroLine(10, 10, 0, {{0, 0}, {5, 2}}), "[(0,0,2)(2,1,2)(4,2,1)]");
    EXPECT_EQ(zeroLine(10, 10, 1, {{0, 0}, {5, 2}}), "[(0,0,2)(2,1,2)(4,2,2)]");
    EXPECT_EQ(zeroLine(10, 10, 1, {{0, 0}, {5, 0}, {5, 3}, {0, 0}}),
              "[(0,0,5)][(5,0,1)(5,1,1)(5,2,1)][(5,3,1)(3,2,2)(1,1,2)]");
    EXPECT_EQ(zeroLine(10, 10, 0, {{5, 0}, {0, 0}}), "[(1,0,5)]");
    EXPECT_EQ(zeroLine(10, 10, 1, {{3, 3}}), "");
    EXPECT_EQ(zeroLine(10, 10, 1, {{3, 3}, {3, 3}}), "[(3,3,1)]");
    EXPECT_EQ(zeroLine(10, 10, 0, {{3, 3}, {3, 3}}), "");
    // Relative coordinates.
    EXPECT_EQ(zeroLine(10, 10, 0, {{1, 1}, {3, 0}}, CoordModePrevious), "[(1,1,3)]");
}

TEST(ZeroLines, ExactClippingToTheArea)
{
    EXPECT_EQ(zeroLine(4, 4, 0, {{-5, -1}, {5, 3}}), "[(0,1,2)(2,2,2)]");
    EXPECT_EQ(zeroLine(4, 4, 0, {{-5, 2}, {5, 7}}), "");
    // Every clipped walk equals the unclipped walk's pixels inside the area.
    for (int x1 = -6; x1 <= 9; x1 += 3)
        for (int y1 = -7; y1 <= 9; y1 += 4)
            for (int x2 = -8; x2 <= 11; x2 += 5)
                for (int y2 = -5; y2 <= 10; y2 += 3) {
                    Recorder big(100, 100), small(4, 5);
                    SpicePoint shifted[2] = {{x1 + 50, y1 + 50}, {x2 + 50, y2 + 50}};
                    SpicePoint pts[2] = {{x1, y1}, {x2, y2}};
                    spice_canvas_zero_line(&big.ctx, 0, 2, shifted);
                    spice_canvas_zero_line(&small.ctx, 0, 2, pts);
                    std::set<std::pair<int, int>> expect, got;
                    for (const auto &c : big.calls)
                        for (const auto &s : c)
                            for (int i = 0; i < s[2]; i++) {
                                int x = s[0] + i - 50, y = s[1] - 50;
                                if (x >= 0 && x < 4 && y >= 0 && y < 5)
                                    expect.insert({x, y});
                            }
                    for (const auto &c : small.calls)
                        for (const auto &s : c)
                            for (int i = 0; i < s[2]; i++)
                                got.insert({s[0] + i, s[1]});
                    ASSERT_EQ(got, expect) << x1 << "," << y1 << " " << x2 << "," << y2;
                }
    // Far-away end points cost no walk along the whole length.
    EXPECT_EQ(zeroLine(4, 4, 0, {{-100000000, 1}, {100000000, 1}}), "[(0,1,4)]");
}

TEST(DashedLines, PatternsOffsetsAndDegenerateOnes)
{
    auto dashed = [](std::vector<uint8_t> dash, int offset, std::vector<SpicePoint> pts, int style = 1) {
        Recorder r(100, 100);
        r.ctx.line_style = style;
        r.ctx.dash = dash.data();
        r.ctx.dash_count = uint16_t(dash.size());
        r.ctx.dash_offset = uint16_t(offset);
        spice_canvas_zero_dash_line(&r.ctx, 0, int(pts.size()), pts.data());
        return r;
    };
    EXPECT_EQ(dashed({3, 2}, 0, {{0, 0}, {7, 7}}).dump(),
              "[(0,0,1)(1,1,1)(2,2,1)][(4,4,1)(5,5,1)]");
    EXPECT_EQ(dashed({4, 2}, 0, {{0, 0}, {20, 0}}).dump(),
              "[(0,0,4)][(6,0,4)][(12,0,4)][(18,0,2)]");
    // The pattern carries into the next segment: 2 of the last dash remain.
    EXPECT_EQ(dashed({4, 2}, 0, {{0, 0}, {20, 0}, {20, 5}}).dump(),
              "[(0,0,4)][(6,0,4)][(12,0,4)][(18,0,2)][(20,0,1)(20,1,1)][(20,4,1)]");
    // Offset 5 starts in the gap with 1 left; 6 and 12 start a dash.
    EXPECT_EQ(dashed({4, 2}, 5, {{0, 0}, {6, 0}}).dump(), "[(1,0,4)]");
    EXPECT_EQ(dashed({4, 2}, 6, {{0, 0}, {6, 0}}).dump(), "[(0,0,4)]");
    EXPECT_EQ(dashed({4, 2}, 12, {{0, 0}, {6, 0}}).dump(), "[(0,0,4)]");
    // Two-colour dashes paint the gaps in the background.
    Recorder two = dashed({2, 1}, 0, {{0, 0}, {6, 0}}, 2);
    EXPECT_EQ(two.dump(), "[(0,0,2)][(2,0,1)][(3,0,2)][(5,0,1)]");
    EXPECT_EQ(two.foreground, (std::vector<int>{1, 0, 1, 0}));
    // All-zero and empty patterns draw the line solid and end.
    EXPECT_EQ(dashed({0, 0, 0}, 0, {{0, 0}, {5, 0}}).dump(), "[(0,0,5)]");
    EXPECT_EQ(dashed({}, 0, {{0, 0}, {5, 0}}).dump(), "[(0,0,5)]");
    // {0, 3}: the dashes have no length, nothing visible, still no hang.
    EXPECT_EQ(dashed({3, 0}, 0, {{0, 0}, {9, 0}}).dump(), "[(0,0,3)][(3,0,3)][(6,0,3)]");
}

TEST(SpanClipping, OneRectangleInPlaceSeveralOutOfPlace)
{
    pixman_region32_t one, two;
    pixman_region32_init_rect(&one, 2, 0, 4, 10);
    SpicePoint p[3] = {{0, 1}, {5, 2}, {3, 20}};
    int w[3] = {10, 3, 1};
    int n = spice_canvas_clip_spans(&one, p, w, 3, p, w, 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(p[0].x, 2);
    EXPECT_EQ(w[0], 4);
    EXPECT_EQ(p[1].x, 5);
    EXPECT_EQ(w[1], 1);

    pixman_box32_t boxes[2] = {{0, 0, 2, 5}, {4, 0, 6, 5}};
    pixman_region32_init_rects(&two, boxes, 2);
    SpicePoint q[2] = {{0, 3}, {1, 1}};
    int qw[2] = {10, 1};
    EXPECT_EQ(spice_canvas_clip_spans_capacity(&two, 2), 4);
    SpicePoint out[4];
    int ow[4];
    n = spice_canvas_clip_spans(&two, q, qw, 2, out, ow, 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0].y, 1); // sorted by y first
    EXPECT_EQ(out[1].x, 0);
    EXPECT_EQ(ow[1], 2);
    EXPECT_EQ(out[2].x, 4);
    EXPECT_EQ(ow[2], 2);
    pixman_region32_fini(&one);
    pixman_region32_fini(&two);

    // Sorting keeps points and widths together.
    SpicePoint s[20];
    int sw[20];
    for (int i = 0; i < 20; i++) {
        s[i] = {i, (i * 7) % 20};
        sw[i] = i;
    }
    QuickSortSpans(s, sw, 20);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(s[i].y, i);
        EXPECT_EQ(sw[i], s[i].x);
    }
}

// ---- Strokes ------------------------------------------------------------

struct Path {
    std::vector<std::vector<uint8_t>> segs;
    std::vector<uint8_t> mem;
    SpicePath *path = nullptr;
    void add(uint32_t flags, std::vector<SpicePointFix> pts)
    {
        std::vector<uint8_t> m(sizeof(SpicePathSeg) + pts.size() * sizeof(SpicePointFix));
        auto *seg = reinterpret_cast<SpicePathSeg *>(m.data());
        seg->flags = flags;
        seg->count = uint32_t(pts.size());
        std::memcpy(seg->points, pts.data(), pts.size() * sizeof(SpicePointFix));
        segs.push_back(std::move(m));
    }
    SpicePath *build()
    {
        mem.assign(sizeof(SpicePath) + segs.size() * sizeof(SpicePathSeg *), 0);
        path = reinterpret_cast<SpicePath *>(mem.data());
        path->num_segments = uint32_t(segs.size());
        for (size_t i = 0; i < segs.size(); i++)
            path->segments[i] = reinterpret_cast<SpicePathSeg *>(segs[i].data());
        return path;
    }
};

SpicePointFix fx(int x, int y) { return SpicePointFix{x * 16, y * 16}; }

SpiceStroke solidStroke(SpicePath *path, uint32_t colour)
{
    SpiceStroke s{};
    s.path = path;
    s.brush.type = SPICE_BRUSH_TYPE_SOLID;
    s.brush.u.color = colour;
    s.fore_mode = SPICE_ROPD_OP_PUT;
    s.back_mode = SPICE_ROPD_OP_PUT;
    return s;
}

TEST(Strokes, ClosedTriangleAndSegmentsContinuingAFigure)
{
    TestCanvas t(12, 12);
    Path p;
    p.add(SPICE_PATH_BEGIN | SPICE_PATH_END | SPICE_PATH_CLOSE, {fx(0, 0), fx(10, 0), fx(10, 10)});
    SpiceStroke s = solidStroke(p.build(), 0xff);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 12, 12);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &s);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0xffu);
    EXPECT_EQ(t.px(5, 0), 0xffu);
    EXPECT_EQ(t.px(10, 5), 0xffu);
    EXPECT_EQ(t.px(5, 5), 0xffu);
    EXPECT_EQ(t.px(3, 6), 0u);

    // A second segment without begin continues the figure; close without end does nothing.
    TestCanvas u(12, 12);
    Path q;
    q.add(SPICE_PATH_BEGIN, {fx(0, 2), fx(4, 2)});
    q.add(SPICE_PATH_CLOSE, {fx(4, 6)});
    SpiceStroke s2 = solidStroke(q.build(), 0x1);
    u.canvas->ops->draw_stroke(u.canvas, &box, &none, &s2);
    EXPECT_EQ(u.px(4, 2), 1u);
    EXPECT_EQ(u.px(4, 5), 1u);
    EXPECT_EQ(u.px(4, 6), 0u); // the last point of a polyline is not drawn
    EXPECT_EQ(u.px(2, 4), 0u); // not closed
}

TEST(Strokes, BezierCurvesAndRefusedPaths)
{
    TestCanvas t(40, 40);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 40, 40);
    // A straight cubic is its end point only.
    Path straight;
    straight.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER | SPICE_PATH_END,
                 {fx(0, 5), fx(10, 5), fx(20, 5), fx(30, 5)});
    SpiceStroke s = solidStroke(straight.build(), 7);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &s);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    for (int x = 0; x < 30; x++)
        EXPECT_EQ(t.px(x, 5), 7u) << x;

    // A curved one stays within its control hull and reaches near its end.
    Path curve;
    curve.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER, {fx(0, 30), fx(0, 0), fx(30, 0), fx(30, 30)});
    SpiceStroke c = solidStroke(curve.build(), 9);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &c);
    EXPECT_TRUE(t.px(15, 7) == 9u || t.px(15, 8) == 9u); // the curve's top lies at y = 7.5
    EXPECT_EQ(t.px(15, 4), 0u);
    EXPECT_EQ(t.px(0, 29), 9u);

    // Degenerate curve: every point the same; ends.
    Path same;
    same.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER, {fx(3, 3), fx(3, 3), fx(3, 3), fx(3, 3)});
    SpiceStroke d = solidStroke(same.build(), 9);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &d);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);

    // A curve without a current point and a wrong point count are refused.
    Path orphan;
    orphan.add(SPICE_PATH_BEZIER, {fx(1, 1), fx(2, 2), fx(3, 3)});
    SpiceStroke o = solidStroke(orphan.build(), 9);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &o);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);
    Path five;
    five.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER, {fx(0, 0), fx(1, 1), fx(2, 2), fx(3, 3), fx(4, 4)});
    SpiceStroke f = solidStroke(five.build(), 9);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &f);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);

    // Extreme control points end too (the halving depth is bounded).
    Path wild;
    wild.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER,
             {fx(0, 0), SpicePointFix{INT32_MAX, INT32_MIN}, SpicePointFix{INT32_MIN, INT32_MAX}, fx(5, 5)});
    SpiceStroke w = solidStroke(wild.build(), 9);
    t.canvas->ops->draw_stroke(t.canvas, &box, &none, &w);

    // A straight curve across the whole fixed-point range (its flatness
    // products need more than 64 bits) is the line it is.
    TestCanvas u(40, 40);
    Path across;
    across.add(SPICE_PATH_BEGIN | SPICE_PATH_BEZIER | SPICE_PATH_END,
               {SpicePointFix{INT32_MIN, 20 * 16}, SpicePointFix{INT32_MIN / 2, 20 * 16},
                SpicePointFix{INT32_MAX / 2, 20 * 16}, SpicePointFix{INT32_MAX, 20 * 16}});
    SpiceStroke a = solidStroke(across.build(), 5);
    u.canvas->ops->draw_stroke(u.canvas, &box, &none, &a);
    EXPECT_EQ(u.status(), CANVAS_STATUS_OK);
    for (int x = 0; x < 40; x++) {
        EXPECT_EQ(u.px(x, 20), 5u) << x;
        EXPECT_EQ(u.px(x, 19), 0u) << x;
    }
}

TEST(Strokes, DashedStyleRopAndClipOfSeveralRectangles)
{
    TestCanvas t(20, 4);
    Path p;
    p.add(SPICE_PATH_BEGIN | SPICE_PATH_END, {fx(0, 1), fx(20, 1)});
    SpiceStroke s = solidStroke(p.build(), 0xff);
    SPICE_FIXED28_4 style[2] = {2 * 16, 3 * 16};
    s.attr.flags = SPICE_LINE_FLAGS_STYLED;
    s.attr.style_nseg = 2;
    s.attr.style = style;
    // Two rectangles in one band: a span crossing both becomes two.
    ClipRects clip({rect(0, 0, 6, 4), rect(10, 0, 20, 4)});
    SpiceRect box = rect(0, 0, 20, 4);
    t.canvas->ops->draw_stroke(t.canvas, &box, &clip.clip, &s);
    const char *expect = "XX---XX---XX---XX---";
    for (int x = 0; x < 20; x++) {
        bool on = expect[x] == 'X' && (x < 6 || x >= 10);
        EXPECT_EQ(t.px(x, 1), on ? 0xffu : 0u) << x;
    }

    // Starting with a gap rotates the style to 3, 2 and starts 3 into it:
    // the gap (2) comes first.
    TestCanvas u(20, 4);
    s.attr.flags = SPICE_LINE_FLAGS_STYLED | SPICE_LINE_FLAGS_START_WITH_GAP;
    SpiceClip none = noClip();
    u.canvas->ops->draw_stroke(u.canvas, &box, &none, &s);
    const char *gap = "--XXX--XXX--XXX--XXX";
    for (int x = 0; x < 20; x++)
        EXPECT_EQ(u.px(x, 1), gap[x] == 'X' ? 0xffu : 0u) << x;

    // Xor strokes with a solid brush go through the raster operation.
    TestCanvas v(4, 1);
    v.fill(0x0f);
    Path line;
    line.add(SPICE_PATH_BEGIN | SPICE_PATH_END, {fx(0, 0), fx(4, 0)});
    SpiceStroke x = solidStroke(line.build(), 0xff);
    x.fore_mode = SPICE_ROPD_OP_XOR;
    box = rect(0, 0, 4, 1);
    v.canvas->ops->draw_stroke(v.canvas, &box, &none, &x);
    EXPECT_EQ(v.px(2, 0), 0xf0u);

    // A styled line without entries is drawn solid.
    TestCanvas w(6, 1);
    SpiceStroke e = solidStroke(line.path, 3);
    e.attr.flags = SPICE_LINE_FLAGS_STYLED;
    box = rect(0, 0, 6, 1);
    w.canvas->ops->draw_stroke(w.canvas, &box, &none, &e);
    EXPECT_EQ(w.px(3, 0), 3u);
}

// ---- Text ---------------------------------------------------------------

struct Glyphs {
    std::vector<std::vector<uint8_t>> glyphs;
    std::vector<uint8_t> mem;
    void add(int x, int y, int w, int h, std::vector<uint8_t> rows)
    {
        std::vector<uint8_t> m(sizeof(SpiceRasterGlyph) + rows.size());
        auto *g = reinterpret_cast<SpiceRasterGlyph *>(m.data());
        g->render_pos = {x, y};
        g->glyph_origin = {0, 0};
        g->width = uint16_t(w);
        g->height = uint16_t(h);
        std::memcpy(g->data, rows.data(), rows.size());
        glyphs.push_back(std::move(m));
    }
    SpiceString *build(uint16_t flags)
    {
        mem.assign(sizeof(SpiceString) + glyphs.size() * sizeof(SpiceRasterGlyph *), 0);
        auto *s = reinterpret_cast<SpiceString *>(mem.data());
        s->length = uint16_t(glyphs.size());
        s->flags = flags;
        for (size_t i = 0; i < glyphs.size(); i++)
            s->glyphs[i] = reinterpret_cast<SpiceRasterGlyph *>(glyphs[i].data());
        return s;
    }
};

SpiceText textWith(SpiceString *str, uint32_t fore)
{
    SpiceText t{};
    t.str = str;
    t.fore_brush.type = SPICE_BRUSH_TYPE_SOLID;
    t.fore_brush.u.color = fore;
    t.fore_mode = SPICE_ROPD_OP_PUT;
    t.back_mode = SPICE_ROPD_OP_PUT;
    return t;
}

TEST(Text, OneBitGlyphsBottomUpRowsAndOverlap)
{
    TestCanvas t(10, 4);
    Glyphs g;
    // Width 3, height 2; stored rows bottom-up: the last stored row is the top.
    g.add(1, 1, 3, 2, {0xa0 /* bottom: X.X */, 0x40 /* top: .X. */});
    g.add(3, 1, 9, 1, {0x80, 0x80}); // width 9: pixels 0 and 8
    SpiceText text = textWith(g.build(SPICE_STRING_FLAGS_RASTER_A1 | SPICE_STRING_FLAGS_RASTER_A8), 0x00ffffff);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 10, 4);
    t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    std::string rows[3];
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++)
            rows[y] += (t.px(x, y) & 0xffffff) ? 'X' : '.';
    EXPECT_EQ(rows[0], "..........");
    EXPECT_EQ(rows[1], "..XX......"); // top row of glyph 1, then glyph 2's pixel 0 at x 3
    EXPECT_EQ(rows[2], ".X.X......");
}

TEST(Text, EightAndFourBitCoverageMergesByMaximum)
{
    TestCanvas t(4, 1);
    Glyphs g;
    g.add(0, 0, 2, 1, {0x80, 0x20});
    g.add(1, 0, 2, 1, {0x40, 0xff});
    SpiceText text = textWith(g.build(SPICE_STRING_FLAGS_RASTER_A8), 0x00ffffff);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 4, 1);
    t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
    EXPECT_NEAR(int(t.px(0, 0) & 0xff), 0x80, 1);
    EXPECT_NEAR(int(t.px(1, 0) & 0xff), 0x40, 1); // max(0x20, 0x40)
    EXPECT_EQ(t.px(2, 0) & 0xff, 0xffu);

    // 4-bit: coverage 5 and 9 at one pixel give 0x90; width 3 reads two bytes.
    TestCanvas u(3, 1);
    Glyphs h;
    h.add(0, 0, 3, 1, {0x50, 0xf0});
    h.add(0, 0, 1, 1, {0x90});
    SpiceText t4 = textWith(h.build(SPICE_STRING_FLAGS_RASTER_A4), 0x00ffffff);
    box = rect(0, 0, 3, 1);
    u.canvas->ops->draw_text(u.canvas, &box, &none, &t4);
    EXPECT_NEAR(int(u.px(0, 0) & 0xff), 0x90, 1);
    EXPECT_EQ(u.px(1, 0) & 0xff, 0u);
    EXPECT_NEAR(int(u.px(2, 0) & 0xff), 0xf0, 1);
}

// One-bit text in a solid colour on 32-bit surfaces is drawn without a mask;
// its pixels must be those of the mask composite, which the same glyphs as
// full or empty 8-bit coverage still take: odd widths, glyphs across the
// surface's edges, overlaps, clips of several rectangles, both 32-bit
// formats and backgrounds with and without alpha.
TEST(Text, OneBitSolidTextEqualsTheCompositeOfItsCoverage)
{
    struct Case {
        uint32_t format;
        uint32_t background;
        std::vector<SpiceRect> clip; // empty: none
    };
    const Case cases[] = {
        {SPICE_SURFACE_FMT_32_xRGB, 0x00102030, {}},
        {SPICE_SURFACE_FMT_32_xRGB, 0xff102030, {}},
        {SPICE_SURFACE_FMT_32_ARGB, 0x80102030, {}},
        {SPICE_SURFACE_FMT_32_xRGB, 0x00102030, {rect(3, 2, 40, 9), rect(50, 0, 61, 30), rect(0, 20, 70, 23)}},
        {SPICE_SURFACE_FMT_32_ARGB, 0xff405060, {rect(-5, -5, 17, 31), rect(30, 10, 90, 12)}},
    };
    unsigned seed = 7;
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % unsigned(n));
    };
    for (const Case &c : cases) {
        Glyphs one, eight;
        for (int i = 0; i < 40; i++) {
            int w = 1 + rnd(21), h = 1 + rnd(12), x = rnd(80) - 8, y = rnd(34) - 6;
            int stride = (w + 7) / 8;
            std::vector<uint8_t> bits(size_t(stride) * h), cover(size_t(w) * h);
            for (int k = 0; k < h; k++)
                for (int j = 0; j < w; j++)
                    if (rnd(2)) {
                        bits[size_t(k) * stride + j / 8] |= uint8_t(0x80 >> (j % 8));
                        cover[size_t(k) * w + j] = 0xff;
                    }
            one.add(x, y, w, h, bits);
            eight.add(x, y, w, h, cover);
        }
        TestCanvas a(72, 28, c.format), b(72, 28, c.format);
        a.fill(c.background);
        b.fill(c.background);
        ClipRects rects(c.clip);
        SpiceClip none = noClip();
        SpiceClip &clip = c.clip.empty() ? none : rects.clip;
        SpiceRect box = rect(0, 0, 72, 28);
        SpiceText ta = textWith(one.build(SPICE_STRING_FLAGS_RASTER_A1), 0x00c08040);
        SpiceText tb = textWith(eight.build(SPICE_STRING_FLAGS_RASTER_A8), 0x00c08040);
        a.canvas->ops->draw_text(a.canvas, &box, &clip, &ta);
        b.canvas->ops->draw_text(b.canvas, &box, &clip, &tb);
        EXPECT_EQ(a.status(), CANVAS_STATUS_OK);
        int differ = 0, set = 0;
        for (int y = 0; y < 28; y++)
            for (int x = 0; x < 72; x++) {
                differ += a.px(x, y) != b.px(x, y);
                set += (a.px(x, y) & 0xffffff) == 0xc08040;
            }
        EXPECT_EQ(differ, 0) << "format " << c.format << " background " << std::hex << c.background;
        EXPECT_GT(set, 100);
    }
}

// Glyph rows are stored bottom-up at every depth: the last stored row is the
// glyph's top row, the first stored row its bottom row, and nothing before
// or after the glyph's own rows is read (the rows around stay untouched).
TEST(Text, DeepGlyphRowsAreStoredBottomUp)
{
    struct Case {
        uint16_t flags;
        std::vector<uint8_t> rows;  // stored row 0, then stored row 1
        uint8_t bottom, top;        // coverage of the first pixel expected on each row
    };
    for (const Case &c : {Case{SPICE_STRING_FLAGS_RASTER_A8, {0x10, 0x20, 0xc0, 0xd0}, 0x10, 0xc0},
                          Case{SPICE_STRING_FLAGS_RASTER_A4, {0x3f, 0xa5}, 0x30, 0xa0}}) {
        TestCanvas t(2, 4);
        Glyphs g;
        g.add(0, 1, 2, 2, c.rows);
        SpiceText text = textWith(g.build(c.flags), 0x00ffffff);
        SpiceClip none = noClip();
        SpiceRect box = rect(0, 0, 2, 4);
        t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
        EXPECT_EQ(t.px(0, 0) & 0xffffff, 0u) << c.flags;
        EXPECT_NEAR(int(t.px(0, 1) & 0xff), c.top, 1) << c.flags;
        EXPECT_NEAR(int(t.px(0, 2) & 0xff), c.bottom, 1) << c.flags;
        EXPECT_EQ(t.px(0, 3) & 0xffffff, 0u) << c.flags;
        EXPECT_EQ(t.px(1, 3) & 0xffffff, 0u) << c.flags;
    }
}

TEST(Text, BackAreaBrushesAndRefusals)
{
    TestCanvas t(6, 2);
    Glyphs g;
    g.add(0, 0, 1, 1, {0x80});
    SpiceText text = textWith(g.build(SPICE_STRING_FLAGS_RASTER_A1), 0x00ffffff);
    text.back_area = rect(2, 0, 6, 2);
    text.back_brush.type = SPICE_BRUSH_TYPE_SOLID;
    text.back_brush.u.color = 0x11;
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 6, 2);
    t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
    EXPECT_EQ(t.px(0, 0) & 0xffffff, 0xffffffu);
    EXPECT_EQ(t.px(3, 1), 0x11u);

    // A fore brush of type none draws no glyphs; the back area is painted.
    TestCanvas u(6, 2);
    text.fore_brush.type = SPICE_BRUSH_TYPE_NONE;
    u.canvas->ops->draw_text(u.canvas, &box, &none, &text);
    EXPECT_EQ(u.px(0, 0), 0u);
    EXPECT_EQ(u.px(3, 1), 0x11u);

    // Vector glyphs and an empty string are refused.
    TestCanvas v(6, 2);
    text.fore_brush.type = SPICE_BRUSH_TYPE_SOLID;
    text.back_area = rect(0, 0, 0, 0);
    reinterpret_cast<SpiceString *>(g.mem.data())->flags = 0;
    v.canvas->ops->draw_text(v.canvas, &box, &none, &text);
    EXPECT_EQ(v.status(), CANVAS_STATUS_REFUSED);
    reinterpret_cast<SpiceString *>(g.mem.data())->flags = SPICE_STRING_FLAGS_RASTER_A1;
    reinterpret_cast<SpiceString *>(g.mem.data())->length = 0;
    v.canvas->ops->draw_text(v.canvas, &box, &none, &text);
    EXPECT_EQ(v.status(), CANVAS_STATUS_REFUSED);
    EXPECT_EQ(v.px(0, 0), 0u);

    // Glyphs placed far away cost nothing and draw nothing.
    Glyphs far;
    far.add(INT32_MAX - 5, INT32_MAX - 5, 100, 1, std::vector<uint8_t>(13, 0xff));
    far.add(INT32_MIN, 0, 1, 1, {0x80});
    SpiceText ft = textWith(far.build(SPICE_STRING_FLAGS_RASTER_A1), 0xff);
    v.canvas->ops->draw_text(v.canvas, &box, &none, &ft);
    EXPECT_EQ(v.px(0, 0), 0u);
}

TEST(Text, SolidColourOnA16BitCanvas)
{
    TestCanvas t(2, 1, SPICE_SURFACE_FMT_16_555);
    Glyphs g;
    g.add(0, 0, 2, 1, {0xc0});
    SpiceText text = textWith(g.build(SPICE_STRING_FLAGS_RASTER_A1), 0x7fff);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 2, 1);
    t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
    EXPECT_EQ(t.px16(0, 0) & 0x7fff, 0x7fff);
    TestCanvas u(1, 1, SPICE_SURFACE_FMT_16_555);
    text.fore_brush.u.color = 1;
    u.canvas->ops->draw_text(u.canvas, &box, &none, &text);
    EXPECT_EQ(u.px16(0, 0) & 0x7fff, 1);
}

} // namespace

namespace {

// Pixels painted by a wide line, counting how often each was painted.
struct PixelRecorder {
    LineContext ctx;
    std::map<std::pair<int, int>, int> painted;
    std::vector<std::array<int, 3>> spans;
    std::vector<std::array<int, 4>> rects;

    static void onSpans(LineContext *c, int n, SpicePoint *p, int *w, int, int)
    {
        auto *r = reinterpret_cast<PixelRecorder *>(c);
        for (int i = 0; i < n; i++) {
            r->spans.push_back({p[i].x, p[i].y, w[i]});
            for (int k = 0; k < w[i]; k++)
                r->painted[{p[i].x + k, p[i].y}]++;
        }
    }
    static void onRects(LineContext *c, int n, pixman_rectangle32_t *rc, int)
    {
        auto *r = reinterpret_cast<PixelRecorder *>(c);
        for (int i = 0; i < n; i++) {
            r->rects.push_back({rc[i].x, rc[i].y, int(rc[i].width), int(rc[i].height)});
            for (uint32_t y = 0; y < rc[i].height; y++)
                for (uint32_t x = 0; x < rc[i].width; x++)
                    r->painted[{rc[i].x + int(x), rc[i].y + int(y)}]++;
        }
    }
    PixelRecorder(int width, int cap, int join = 0, int rop = SPICE_ROP_COPY)
    {
        static const LineContextOps ops = {onSpans, onRects};
        std::memset(&ctx, 0, sizeof ctx);
        ctx.width = ctx.height = 100;
        ctx.line_width = uint16_t(width);
        ctx.cap_style = cap;
        ctx.join_style = join;
        ctx.rop = uint8_t(rop);
        ctx.ops = &ops;
    }
    std::set<std::pair<int, int>> pixels() const
    {
        std::set<std::pair<int, int>> s;
        for (const auto &p : painted)
            s.insert(p.first);
        return s;
    }
};

std::set<std::pair<int, int>> box(int x, int y, int w, int h)
{
    std::set<std::pair<int, int>> s;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            s.insert({x + i, y + j});
    return s;
}

TEST(WideLines, AxisSegmentsAndProjectingCaps)
{
    PixelRecorder butt(4, 1);
    SpicePoint h[2] = {{0, 5}, {10, 5}};
    spice_canvas_wide_line(&butt.ctx, 0, 2, h);
    ASSERT_EQ(butt.rects.size(), 1u);
    EXPECT_EQ(butt.rects[0], (std::array<int, 4>{0, 3, 10, 4}));
    PixelRecorder proj(4, 3);
    spice_canvas_wide_line(&proj.ctx, 0, 2, h);
    EXPECT_EQ(proj.rects[0], (std::array<int, 4>{-2, 3, 14, 4}));
    PixelRecorder vert(3, 1);
    SpicePoint v[2] = {{3, 0}, {3, 10}};
    spice_canvas_wide_line(&vert.ctx, 0, 2, v);
    EXPECT_EQ(vert.rects[0], (std::array<int, 4>{2, 0, 3, 10}));
}

TEST(WideLines, SlantedSegmentPolygon)
{
    PixelRecorder r(3, 1);
    SpicePoint p[2] = {{0, 0}, {6, 3}};
    spice_canvas_wide_line(&r.ctx, 0, 2, p);
    std::vector<std::array<int, 3>> expect = {{1, -1, 1}, {0, 0, 4}, {0, 1, 6}, {1, 2, 6}, {3, 3, 3}, {5, 4, 1}};
    EXPECT_EQ(r.spans, expect);
}

TEST(WideLines, JoinsAndDegeneratePolylines)
{
    SpicePoint corner[3] = {{2, 2}, {12, 2}, {12, 12}};
    auto body = box(2, 0, 10, 4);
    auto down = box(10, 2, 4, 10);
    body.insert(down.begin(), down.end());
    struct Case {
        int join;
        std::set<std::pair<int, int>> extra;
    } cases[] = {
        {0, box(12, 0, 2, 2)},
        {2, box(12, 1, 1, 1)},
        {1, [] { auto s = box(12, 0, 1, 1); auto t = box(12, 1, 2, 2); s.insert(t.begin(), t.end()); return s; }()},
    };
    for (const auto &c : cases) {
        PixelRecorder r(4, 1, c.join);
        spice_canvas_wide_line(&r.ctx, 0, 3, corner);
        auto expect = body;
        expect.insert(c.extra.begin(), c.extra.end());
        // The round join's disc also covers pixels inside the segments.
        auto got = r.pixels();
        for (const auto &p : expect)
            EXPECT_TRUE(got.count(p)) << "join " << c.join << " misses " << p.first << "," << p.second;
        for (const auto &p : got)
            EXPECT_TRUE(expect.count(p) || c.join == 1) << "join " << c.join << " extra " << p.first << "," << p.second;
    }

    // All points equal, width 5: projecting square; round disc; butt nothing.
    SpicePoint same[2] = {{10, 10}, {10, 10}};
    PixelRecorder sq(5, 3);
    spice_canvas_wide_line(&sq.ctx, 0, 2, same);
    EXPECT_EQ(sq.pixels(), box(8, 8, 5, 5));
    PixelRecorder round(5, 2);
    spice_canvas_wide_line(&round.ctx, 0, 2, same);
    std::set<std::pair<int, int>> disc = box(9, 8, 3, 1);
    for (auto b : {box(8, 9, 5, 3), box(9, 12, 3, 1)})
        disc.insert(b.begin(), b.end());
    EXPECT_EQ(round.pixels(), disc);
    PixelRecorder butt(5, 1);
    spice_canvas_wide_line(&butt.ctx, 0, 2, same);
    EXPECT_TRUE(butt.pixels().empty());
}

TEST(WideLines, XorPaintsOverlapsOnce)
{
    SpicePoint zig[4] = {{0, 0}, {20, 10}, {0, 20}, {20, 30}};
    PixelRecorder r(5, 2, 1, SPICE_ROP_XOR);
    spice_canvas_wide_line(&r.ctx, 0, 4, zig);
    ASSERT_FALSE(r.painted.empty());
    for (const auto &p : r.painted)
        ASSERT_EQ(p.second, 1) << p.first.first << "," << p.first.second;
    // Copy may paint twice; the set of pixels is the same.
    PixelRecorder c(5, 2, 1, SPICE_ROP_COPY);
    spice_canvas_wide_line(&c.ctx, 0, 4, zig);
    EXPECT_EQ(c.pixels(), r.pixels());
}

TEST(WideLines, DashedWideLines)
{
    uint8_t dash[2] = {4, 2};
    PixelRecorder r(3, 1);
    r.ctx.line_style = 1;
    r.ctx.dash = dash;
    r.ctx.dash_count = 2;
    SpicePoint p[2] = {{0, 5}, {20, 5}};
    spice_canvas_wide_dash_line(&r.ctx, 0, 2, p);
    std::set<std::pair<int, int>> expect;
    for (int x0 : {0, 6, 12, 18})
        for (auto px : box(x0, 4, std::min(4, 20 - x0), 3))
            expect.insert(px);
    EXPECT_EQ(r.pixels(), expect);
    // All-zero pattern: drawn solid, no hang.
    uint8_t zero[2] = {0, 0};
    PixelRecorder z(3, 1);
    z.ctx.line_style = 1;
    z.ctx.dash = zero;
    z.ctx.dash_count = 2;
    spice_canvas_wide_dash_line(&z.ctx, 0, 2, p);
    EXPECT_EQ(z.pixels(), box(0, 4, 20, 3));
}

} // namespace

namespace {

TEST(DashedLines, FarSegmentsAreCarriedOverNotWalked)
{
    // A one-pixel pattern over a segment of 2^28 pixels: only the part
    // inside the area is walked, and the pattern state still carries.
    uint8_t dash[2] = {1, 1};
    Recorder r(8, 2);
    r.ctx.line_style = 1;
    r.ctx.dash = dash;
    r.ctx.dash_count = 2;
    SpicePoint far[3] = {{-(1 << 28), 0}, {(1 << 28), 0}, {(1 << 28), 1}};
    spice_canvas_zero_dash_line(&r.ctx, 0, 3, far);
    // Dashed spans are not clipped by the rasteriser (the callbacks clip):
    // only the dashes next to the area are handed over.
    std::set<int> xs;
    for (const auto &c : r.calls)
        for (const auto &s : c) {
            EXPECT_EQ(s[1], 0);
            EXPECT_EQ(s[2], 1);
            if (s[0] >= 0 && s[0] < 8)
                xs.insert(s[0]);
        }
    EXPECT_LT(r.calls.size(), 40u);
    EXPECT_EQ(xs, (std::set<int>{0, 2, 4, 6})); // -2^28 is even: dashes on even x

    PixelRecorder w(3, 1);
    w.ctx.width = 8;
    w.ctx.height = 8;
    w.ctx.line_style = 1;
    w.ctx.dash = dash;
    w.ctx.dash_count = 2;
    SpicePoint wide[2] = {{-(1 << 28), 4}, {(1 << 28), 4}};
    spice_canvas_wide_dash_line(&w.ctx, 0, 2, wide);
    EXPECT_FALSE(w.pixels().empty());
}

} // namespace

namespace {

TEST(DashedLines, PatternStateCarriesInWholePixelsBetweenSegments)
{
    // The diagonal (0,0)-(8,8) as one segment and as eight unit steps: the
    // dash state passes from one segment to the next as whole pixels (what
    // is left of the current entry, truncated), so the short steps lose
    // their fractions and the dashes fall elsewhere than on the straight
    // line.
    auto pixels = [](std::vector<SpicePoint> pts) {
        uint8_t dash[2] = {3, 2};
        Recorder r(100, 100);
        r.ctx.line_style = 1;
        r.ctx.dash = dash;
        r.ctx.dash_count = 2;
        spice_canvas_zero_dash_line(&r.ctx, 0, int(pts.size()), pts.data());
        EXPECT_EQ(r.ctx.line_width, 0);
        std::set<std::pair<int, int>> lit;
        for (const auto &c : r.calls)
            for (const auto &s : c)
                for (int i = 0; i < s[2]; i++)
                    lit.insert({s[0] + i, s[1]});
        return lit;
    };
    using P = std::set<std::pair<int, int>>;
    EXPECT_EQ(pixels({{0, 0}, {8, 8}}), (P{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}}));
    std::vector<SpicePoint> steps;
    for (int i = 0; i <= 8; i++)
        steps.push_back({i, i});
    // Left of the entry after each step: 3-1.41 -> 1 (dash); the dash ends
    // one pixel into the second step, the gap one pixel into the third;
    // then 3-0.41 -> 2, 2-1.41 -> 0 (dash ends at the fourth step's end),
    // a whole step of gap (2-1.41 -> 0), and a dash again from the sixth.
    EXPECT_EQ(pixels(steps), (P{{0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 6}}));
}

} // namespace

namespace {

// Segments a server placed across the area from a hundred million pixels
// away, nearly along an axis. The ends of each dash are then nearly
// parallel to the other axis and meet a row that far from the dash: the
// edges are walked without overflow, the dashes' sides keep their place to
// the pixel so far from the segment's start, and every span stays where
// its dash is. The pattern is a dash of one pixel between entries of none,
// so the line is drawn whole.
TEST(DashedLines, NearlyAxisSegmentsFromFarAwayDrawTheirPixels)
{
    struct Case {
        const char *name;
        std::vector<SpicePoint> points;
        std::set<std::pair<int, int>> lit;
    };
    const Case cases[] = {
        {"up", {{0, 4096}, {1, -103809023}}, box(0, 0, 1, 64)},
        {"down_then_right", {{8195, 62914562}, {0, 0}, {2, 0}}, [] {
             auto s = box(0, 0, 1, 64);
             s.insert({1, 0});
             return s;
         }()},
        {"left", {{103809023, 40}, {-4096, 41}}, box(0, 41, 64, 1)}, // y is 41 less 4e-7 here
    };
    uint8_t dash[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(64, 64);
        r.ctx.line_style = 1;
        r.ctx.dash = dash;
        r.ctx.dash_count = 8;
        std::vector<SpicePoint> pts = c.points;
        spice_canvas_zero_dash_line(&r.ctx, 0, int(pts.size()), pts.data());
        std::set<std::pair<int, int>> lit;
        for (const auto &call : r.calls)
            for (const auto &s : call) {
                ASSERT_GT(s[2], 0) << s[0] << "," << s[1];
                ASSERT_LE(int64_t(s[0]) + s[2], int64_t(1) << 30) << s[0] << "," << s[1];
                for (int i = 0; i < s[2]; i++)
                    if (s[0] + i >= 0 && s[0] + i < 64 && s[1] >= 0 && s[1] < 64)
                        lit.insert({s[0] + i, s[1]});
            }
        EXPECT_EQ(lit, c.lit);
    }
}

// The same through the canvas: a dashed stroke as a server sends it.
TEST(Strokes, DashedStrokeFromFarAwayPaintsItsColumn)
{
    TestCanvas t(64, 64);
    Path p;
    p.add(SPICE_PATH_BEGIN | SPICE_PATH_END, {fx(0, 4096), fx(1, -103809023)});
    SpiceStroke s = solidStroke(p.build(), 0xff);
    SPICE_FIXED28_4 style[8] = {0, 0, 16, 0, 0, 0, 0, 0};
    s.attr.flags = SPICE_LINE_FLAGS_STYLED;
    s.attr.style_nseg = 8;
    s.attr.style = style;
    SpiceClip none = noClip();
    SpiceRect area = rect(0, 0, 64, 64);
    t.canvas->ops->draw_stroke(t.canvas, &area, &none, &s);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(t.px(x, y), x == 0 ? 0xffu : 0u) << x << "," << y;
}

} // namespace
