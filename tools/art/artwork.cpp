/*
 * Paints each picture with QPainter in fixed pixel coordinates onto a transparent image and
 * returns it. The two backgrounds are built back to front: base colours and glow, then random
 * circuit traces on a layer of their own that a mask fades out, then the halo, logo and text.
 * Traces and pulses draw from one seeded generator passed by reference, so the order and number of
 * draws shape the picture: one more draw changes everything after it. drawLogo() serves the
 * backgrounds, the chip and the icon and restores the painter's state; other helpers may leave pen
 * and brush changed.
 */
#include "artwork.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QVector>

#include <cmath>
#include <functional>

namespace artwork {

namespace {

const QColor kViolet(0x84, 0x6E, 0xFF);
const QColor kBlueViolet(0x58, 0x65, 0xF2);
const QColor kLilac(0xA7, 0x8B, 0xFF);

// Text is drawn with a CJK face that Debian ships, so the pictures can be redrawn on
// any of our machines and look the same.
const char kFontFamily[] = "WenQuanYi Micro Hei";
const QString kProductName = QStringLiteral("Tolva加速器");
const QString kSlogan = QStringLiteral("告别延迟，畅享每一局");
const QString kTagline = QStringLiteral("GAME ACCELERATOR");

QImage blankImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this fill stray pixels would show
    // wherever nothing is painted.
    image.fill(Qt::transparent);
    return image;
}

QFont pixelFont(int pixelSize, int weight = QFont::Normal, qreal letterSpacing = 0)
{
    QFont font(QString::fromLatin1(kFontFamily));
    // Sizing in pixels rather than points keeps the text independent of the screen's DPI, so it
    // fits the fixed coordinates of the pictures.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    if (letterSpacing != 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    return font;
}

// A cheap soft blur: shrink and grow back with smooth scaling.
QImage softened(const QImage &image, int factor)
{
    // A 1340 x 880 layer with factor 10 shrinks to 134 x 88. The lower bound of 1 matters for
    // images smaller than the factor: scaling to a zero size would give a null image.
    const QSize small(qMax(1, image.width() / factor), qMax(1, image.height() / factor));
    return image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void paintBase(QPainter &p, const QSize &size, const QPointF &glowCentre)
{
    p.fillRect(QRect(QPoint(0, 0), size), QColor(0x0C, 0x09, 0x1A));

    QRadialGradient glow(glowCentre, size.width() * 0.62);
    glow.setColorAt(0.0, QColor(0x35, 0x23, 0x78));
    glow.setColorAt(0.35, QColor(0x22, 0x17, 0x4C));
    glow.setColorAt(0.75, QColor(0x12, 0x0D, 0x28));
    // The last stop repeats the flat page colour, and a gradient holds its last colour beyond its
    // radius, so the glow ends without a visible rim.
    glow.setColorAt(1.0, QColor(0x0C, 0x09, 0x1A));
    p.fillRect(QRect(QPoint(0, 0), size), glow);

    // A cooler wash from the lower left keeps the purple from looking flat.
    QRadialGradient wash(QPointF(0, size.height()), size.width() * 0.55);
    wash.setColorAt(0.0, QColor(0x2A, 0x30, 0x8C, 90));
    wash.setColorAt(1.0, QColor(0x2A, 0x30, 0x8C, 0));
    p.fillRect(QRect(QPoint(0, 0), size), wash);
}

// A polyline in image pixels, beginning at its pin. It needs at least one point, because
// strokeTraces() puts the via on the last one.
struct Trace {
    QVector<QPointF> points;
    int weight = 2; // 1 faint, 2 normal, 3 bright
};

// Unit vector for a heading in steps of 45 degrees. As y grows downwards, 0 is right, 2 down, 4
// left and 6 up.
QPointF direction(int octant)
{
    static const double kDiag = std::sqrt(0.5);
    static const QPointF kDirs[8] = { { 1, 0 },  { kDiag, kDiag },   { 0, 1 },  { -kDiag, kDiag },
                                      { -1, 0 }, { -kDiag, -kDiag }, { 0, -1 }, { kDiag, -kDiag } };
    // The remainder of a negative number is negative in C++, and walkTrace() can ask for -1 when
    // it bends off heading 0: -1 % 8 is -1, plus 8 gives 7, up and to the right.
    return kDirs[((octant % 8) + 8) % 8];
}

// Walks a trace outward from a pin: straight runs joined by 45-degree bends that keep
// the trace heading away from where it started.
Trace walkTrace(QRandomGenerator &rng, const QPointF &start, int octant, double step, int weight)
{
    Trace trace;
    trace.weight = weight;
    trace.points.append(start);
    QPointF at = start;
    int heading = octant;
    // Two to four runs, hence three to five points. The first run is 1 to 3 steps long, later ones
    // 1 to 6, so a trace has at least one full step before its first bend.
    const int runs = 2 + int(rng.bounded(3));
    for (int run = 0; run < runs; ++run) {
        const int length = 1 + int(rng.bounded(run == 0 ? 3 : 6));
        at += direction(heading) * (step * length);
        trace.points.append(at);
        const int bend = rng.bounded(3) - 1;
        // On the original heading the trace must turn, and a draw of 0 counts as +1; off it, the
        // trace turns back. It therefore never strays more than 45 degrees: from 6 a bend of -1
        // gives 5, and the next run is 6 again.
        heading = (heading == octant) ? octant + (bend == 0 ? 1 : bend) : octant;
    }
    return trace;
}

// Runs twice over the same traces: the glow pass lays down broad strokes and filled discs for
// softened() to blur, the other draws the sharp lines and rings that go on top.
void strokeTraces(QPainter &p, const QVector<Trace> &traces, qreal scale, bool glowPass)
{
    p.setRenderHint(QPainter::Antialiasing);
    for (const Trace &trace : traces) {
        const int alpha = trace.weight == 1 ? 70 : (trace.weight == 2 ? 170 : 235);
        QColor colour = trace.weight == 3 ? kLilac : kViolet;
        colour.setAlpha(alpha);
        const qreal width = (glowPass ? 9.0 : (trace.weight == 1 ? 1.4 : 2.4)) * scale;
        p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(trace.points.constData(), trace.points.size());

        // Each trace ends in a via: a ring with a dark centre.
        const QPointF end = trace.points.constLast();
        const qreal radius = (trace.weight == 1 ? 3.5 : 5.5) * scale;
        if (glowPass) {
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(end, radius * 2.2, radius * 2.2);
        } else {
            p.setPen(QPen(colour.lighter(125), 2.0 * scale));
            // This fill is opaque and hides the end of the line, which runs to the centre of the
            // via. That is why the polyline is drawn first.
            p.setBrush(QColor(0x10, 0x0B, 0x22));
            p.drawEllipse(end, radius, radius);
        }
    }
}

// Short bright dashes riding on some traces, like signals on their way.
void paintPulses(QPainter &p, QRandomGenerator &rng, const QVector<Trace> &traces)
{
    p.setRenderHint(QPainter::Antialiasing);
    for (const Trace &trace : traces) {
        // The weight is tested first, so faint traces use up no random number; swapping the tests
        // would shift the sequence for all later pulses. Of the other traces about one in three
        // gets a pulse.
        if (trace.weight < 2 || rng.bounded(3) != 0 || trace.points.size() < 2) {
            continue;
        }
        const QPointF a = trace.points.at(0);
        const QPointF b = trace.points.at(1);
        // Places the centre between a quarter and three quarters of the way along the first run.
        const qreal t = 0.25 + rng.generateDouble() * 0.5;
        const QPointF centre = a + (b - a) * t;
        // The division is sound because walkTrace() makes the first run at least one step long.
        // The unit vector then gives a dash of 44 pixels between the ends of the fade, whatever
        // the length of the run.
        const QPointF along = (b - a) / std::hypot(b.x() - a.x(), b.y() - a.y());
        QLinearGradient fade(centre - along * 22, centre + along * 22);
        fade.setColorAt(0.0, QColor(255, 255, 255, 0));
        fade.setColorAt(0.5, QColor(0xEE, 0xEA, 0xFF, 240));
        fade.setColorAt(1.0, QColor(255, 255, 255, 0));
        p.setPen(QPen(QBrush(fade), 3.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre - along * 22, centre + along * 22);
    }
}

void paintChip(QPainter &p, const QRectF &chip)
{
    p.setRenderHint(QPainter::Antialiasing);
    // chipTraces() repeats this pin length and the pin count to start its traces at the pin tips;
    // change them in both places or the traces come loose from the chip.
    const qreal pinLength = chip.width() * 0.09;
    const int pins = 7;
    p.setPen(QPen(kLilac, 4.0, Qt::SolidLine, Qt::FlatCap));
    for (int i = 0; i < pins; ++i) {
        // Seven pins divide a side into eight equal gaps: on a 200 pixel chip they sit at 25, 50
        // and so on up to 175, clear of the corners.
        const qreal f = (i + 1.0) / (pins + 1.0);
        const qreal x = chip.left() + chip.width() * f;
        const qreal y = chip.top() + chip.height() * f;
        p.drawLine(QPointF(x, chip.top() - pinLength), QPointF(x, chip.top()));
        p.drawLine(QPointF(x, chip.bottom()), QPointF(x, chip.bottom() + pinLength));
        p.drawLine(QPointF(chip.left() - pinLength, y), QPointF(chip.left(), y));
        p.drawLine(QPointF(chip.right(), y), QPointF(chip.right() + pinLength, y));
    }

    QLinearGradient body(chip.topLeft(), chip.bottomRight());
    body.setColorAt(0.0, QColor(0x2E, 0x22, 0x66));
    body.setColorAt(1.0, QColor(0x16, 0x10, 0x33));
    p.setPen(QPen(QColor(0xB3, 0xA4, 0xFF), 3.0));
    p.setBrush(body);
    p.drawRoundedRect(chip, chip.width() * 0.1, chip.width() * 0.1);

    // Insets the logo by 16% on each side: a 200 pixel chip leaves a square of 136.
    const QRectF inner = chip.adjusted(chip.width() * 0.16, chip.height() * 0.16,
                                       -chip.width() * 0.16, -chip.height() * 0.16);
    drawLogo(p, inner);
}

QVector<Trace> chipTraces(QRandomGenerator &rng, const QRectF &chip, double step)
{
    QVector<Trace> traces;
    const qreal pinLength = chip.width() * 0.09;
    const int pins = 7;
    for (int i = 0; i < pins; ++i) {
        const qreal f = (i + 1.0) / (pins + 1.0);
        const qreal x = chip.left() + chip.width() * f;
        const qreal y = chip.top() + chip.height() * f;
        // Pins 1 and 4 on each side get bright traces, which makes 8 of the 28.
        const int weight = (i % 3 == 1) ? 3 : 2;
        // The octant points away from the side the pin is on: 6 up, 2 down, 4 left, 0 right.
        traces.append(walkTrace(rng, QPointF(x, chip.top() - pinLength), 6, step, weight));
        traces.append(walkTrace(rng, QPointF(x, chip.bottom() + pinLength), 2, step, weight));
        traces.append(walkTrace(rng, QPointF(chip.left() - pinLength, y), 4, step, weight));
        traces.append(walkTrace(rng, QPointF(chip.right() + pinLength, y), 0, step, weight));
    }
    return traces;
}

QVector<Trace> scatteredTraces(QRandomGenerator &rng, const QRectF &area, int count, double step)
{
    QVector<Trace> traces;
    for (int i = 0; i < count; ++i) {
        const QPointF start(area.left() + rng.generateDouble() * area.width(),
                            area.top() + rng.generateDouble() * area.height());
        // Snaps the start to a grid of whole steps, so that scattered traces line up with each
        // other: with a step of 26, x = 647 becomes 25 * 26 = 650. The start may land up to half a
        // step outside the area.
        const QPointF snapped(std::round(start.x() / step) * step,
                              std::round(start.y() / step) * step);
        // Doubling a draw of 0 to 3 gives only the even octants, so each trace sets out along an
        // axis.
        traces.append(walkTrace(rng, snapped, int(rng.bounded(4)) * 2, step, 1));
    }
    return traces;
}

// Draws the traces on their own layer with a glow under them, faded out by `mask`
// (white where the circuit shows, transparent where the page needs calm).
void paintCircuitLayer(QPainter &p, const QSize &size, const QVector<Trace> &traces,
                       QRandomGenerator &rng, const QImage &mask)
{
    QImage glow = blankImage(size.width(), size.height());
    {
        // The inner block ends this painter before the image is read and replaced by its blurred
        // copy.
        QPainter gp(&glow);
        strokeTraces(gp, traces, 1.0, true);
    }
    glow = softened(glow, 10);

    QImage layer = blankImage(size.width(), size.height());
    {
        QPainter lp(&layer);
        lp.setOpacity(0.55);
        lp.drawImage(0, 0, glow);
        lp.setOpacity(1.0);
        strokeTraces(lp, traces, 1.0, false);
        paintPulses(lp, rng, traces);
        // DestinationIn multiplies what is already on the layer by the alpha of the mask. It has
        // to come last, so that glow, traces and pulses fade together; the page under the layer is
        // untouched.
        lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        lp.drawImage(0, 0, mask);
    }
    p.drawImage(0, 0, layer);
}

QImage horizontalMask(const QSize &size, qreal fadeFrom, qreal fadeTo)
{
    QImage mask = blankImage(size.width(), size.height());
    QPainter p(&mask);
    // Columns before fadeFrom stay transparent and those after fadeTo stay full, since a gradient
    // keeps its end colours. With 600 and 860, x = 730 gets half strength.
    QLinearGradient g(QPointF(fadeFrom, 0), QPointF(fadeTo, 0));
    g.setColorAt(0.0, QColor(255, 255, 255, 0));
    g.setColorAt(1.0, QColor(255, 255, 255, 255));
    p.fillRect(mask.rect(), g);
    // Keep the strip behind the window's own title and buttons quiet, and the lower
    // band where the form puts its controls.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // Multiplied into the horizontal fade rather than replacing it. At a height of 880 the circuit
    // has full strength from about y = 123 to 634; in the top row it keeps 40/255, about 16%.
    QLinearGradient v(QPointF(0, 0), QPointF(0, size.height()));
    v.setColorAt(0.0, QColor(255, 255, 255, 40));
    v.setColorAt(0.14, QColor(255, 255, 255, 255));
    v.setColorAt(0.72, QColor(255, 255, 255, 255));
    v.setColorAt(0.9, QColor(255, 255, 255, 60));
    v.setColorAt(1.0, QColor(255, 255, 255, 30));
    p.fillRect(mask.rect(), v);
    return mask;
}

QImage peripheralMask(const QSize &size, const QPointF &centre)
{
    QImage mask = blankImage(size.width(), size.height());
    QPainter p(&mask);
    QRadialGradient g(centre, size.width() * 0.6);
    g.setColorAt(0.0, QColor(255, 255, 255, 0));
    // At a width of 1340 the radius is 804, so nothing shows within about 362 pixels of the
    // centre, where the logo and slogan stand. Further out the traces rise to at most 150/255,
    // about 59%.
    g.setColorAt(0.45, QColor(255, 255, 255, 0));
    g.setColorAt(1.0, QColor(255, 255, 255, 150));
    p.fillRect(mask.rect(), g);
    return mask;
}

void paintLogoHalo(QPainter &p, const QRectF &logo)
{
    QRadialGradient halo(logo.center(), logo.width() * 1.15);
    halo.setColorAt(0.0, QColor(0x84, 0x6E, 0xFF, 110));
    halo.setColorAt(0.5, QColor(0x84, 0x6E, 0xFF, 35));
    halo.setColorAt(1.0, QColor(0x84, 0x6E, 0xFF, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    // The ellipse has the radius at which the gradient reaches zero alpha, so no edge is visible.
    // Call this before drawing the mark, or the halo tints it.
    p.drawEllipse(logo.center(), logo.width() * 1.15, logo.width() * 1.15);
}

void drawText(QPainter &p, const QPointF &baseline, const QString &text, const QFont &font,
              const QBrush &brush)
{
    // Filling the glyph outlines lets text take any brush. The point is the left end of the
    // baseline, not a top corner, and smooth edges rely on the caller having turned antialiasing
    // on.
    QPainterPath path;
    path.addText(baseline, font, text);
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawPath(path);
}

} // namespace

void drawLogo(QPainter &p, const QRectF &r)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Both axes are scaled by the width, so the rectangle should be square, as it is for each
    // caller here. In a 136 pixel logo at (120, 236), u(0.5, 0.5) is (188, 304).
    const qreal s = r.width();
    auto u = [&](qreal x, qreal y) { return QPointF(r.left() + x * s, r.top() + y * s); };

    QPainterPath tile;
    tile.addRoundedRect(r, s * 0.23, s * 0.23);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0.0, kLilac);
    fill.setColorAt(0.45, kViolet);
    fill.setColorAt(1.0, kBlueViolet);
    p.setPen(Qt::NoPen);
    p.fillPath(tile, fill);

    QRadialGradient sheen(u(0.25, 0.15), s * 0.75);
    sheen.setColorAt(0.0, QColor(255, 255, 255, 70));
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(tile, sheen);

    // A "T" leaning forward, as if in motion.
    QPainterPath bar;
    bar.moveTo(u(0.295, 0.215));
    bar.lineTo(u(0.805, 0.215));
    bar.lineTo(u(0.772, 0.345));
    bar.lineTo(u(0.262, 0.345));
    bar.closeSubpath();
    QPainterPath stem;
    stem.moveTo(u(0.478, 0.30));
    stem.lineTo(u(0.628, 0.30));
    stem.lineTo(u(0.530, 0.790));
    stem.lineTo(u(0.380, 0.790));
    stem.closeSubpath();
    // The stem starts at 0.30, inside the bar that ends at 0.345. As one outline they cast an even
    // shadow; filled separately, the translucent colour would be laid twice where they overlap.
    const QPainterPath letter = bar.united(stem).simplified();

    p.fillPath(letter.translated(0, s * 0.025), QColor(0x1C, 0x10, 0x5C, 70));
    p.fillPath(letter, Qt::white);

    // Speed streaks trailing the stem.
    const struct {
        // Fractions of the tile's side. The right ends move left further down, following the slant
        // of the stem.
        qreal y, from, to;
    } streaks[] = { { 0.47, 0.14, 0.38 }, { 0.585, 0.19, 0.355 }, { 0.70, 0.24, 0.33 } };
    for (const auto &streak : streaks) {
        QLinearGradient fade(u(streak.from, 0), u(streak.to, 0));
        fade.setColorAt(0.0, QColor(255, 255, 255, 30));
        fade.setColorAt(1.0, QColor(255, 255, 255, 235));
        p.setPen(QPen(QBrush(fade), s * 0.05, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(u(streak.from, streak.y), u(streak.to, streak.y));
    }
    p.restore();
}

QImage welcomeBackground()
{
    const QSize size(1340, 880);
    QImage image = blankImage(size.width(), size.height());
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The fixed seed repeats the same sequence on each run, so the committed picture changes only
    // when the drawing does.
    QRandomGenerator rng(20240611);

    const QRectF chip(930, 250, 200, 200);
    paintBase(p, size, chip.center());

    QVector<Trace> traces = chipTraces(rng, chip, 26);
    traces += scatteredTraces(rng, QRectF(640, 80, 700, 640), 46, 26);
    // The mask clears everything left of x = 600 and so keeps the circuit away from most of the
    // lettering. The halo and chip follow, covering the traces next to the pins.
    paintCircuitLayer(p, size, traces, rng, horizontalMask(size, 600, 860));
    paintLogoHalo(p, chip);
    paintChip(p, chip);

    // Logo lockup on the left: mark, name, tagline, slogan and an accent bar.
    const QRectF logo(120, 236, 136, 136);
    paintLogoHalo(p, logo);
    drawLogo(p, logo);
    drawText(p, QPointF(288, 322), kProductName, pixelFont(84, QFont::Bold), Qt::white);
    drawText(p, QPointF(292, 364), kTagline, pixelFont(20, QFont::Normal, 9.0),
             QColor(0xB8, 0xAE, 0xF0, 170));
    drawText(p, QPointF(122, 460), kSlogan, pixelFont(40, QFont::Normal, 6.0),
             QColor(0xD6, 0xD0, 0xFA));
    QLinearGradient accent(QPointF(124, 0), QPointF(244, 0));
    accent.setColorAt(0.0, kViolet);
    accent.setColorAt(1.0, QColor(0x58, 0x65, 0xF2, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(124, 492, 120, 6), 3, 3);
    return image;
}

QImage pageBackground()
{
    const QSize size(1340, 880);
    QImage image = blankImage(size.width(), size.height());
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator rng(20240612);

    const QPointF centre(670, 250);
    paintBase(p, size, centre);
    QVector<Trace> traces = scatteredTraces(rng, QRectF(0, 40, 1340, 800), 120, 26);
    paintCircuitLayer(p, size, traces, rng, peripheralMask(size, centre));

    const QRectF logo(centre.x() - 84, centre.y() - 84, 168, 168);
    paintLogoHalo(p, logo);
    drawLogo(p, logo);

    const QFont sloganFont = pixelFont(40, QFont::Normal, 6.0);
    // Letter spacing is also added after the last character. Taking off that one gap, which must
    // equal the spacing given to the font, centres the visible text.
    const qreal width = QFontMetricsF(sloganFont).horizontalAdvance(kSlogan) - 6.0;
    drawText(p, QPointF(centre.x() - width / 2, 440), kSlogan, sloganFont,
             QColor(0xD6, 0xD0, 0xFA));
    return image;
}

QImage checkBoxSprite()
{
    QImage image = blankImage(28, 56);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF box(2.5, 2.5, 23, 23);
    p.setPen(QPen(QColor(0x8C, 0x8C, 0x8C), 2.0));
    p.setBrush(QColor(0x1A, 0x1A, 0x1A, 200));
    p.drawRoundedRect(box, 5, 5);

    // The unchecked box is stroked with a 2 pixel pen that reaches 1 pixel beyond its rectangle.
    // This one is filled without a pen, so it grows by 1 on each side to match: both are 25 pixels
    // wide, 28 apart.
    const QRectF checked = box.translated(0, 28).adjusted(-1, -1, 1, 1);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlueViolet);
    p.drawRoundedRect(checked, 6, 6);
    QPainterPath tick;
    tick.moveTo(8.0, 42.5);
    tick.lineTo(12.5, 47.0);
    tick.lineTo(20.5, 37.5);
    p.setPen(QPen(Qt::white, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    return image;
}

namespace {

QImage chromeButton(bool hover, const std::function<void(QPainter &)> &glyph)
{
    QImage image = blankImage(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 25));
        p.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
    }
    // The pen is set before the glyph is called, so a glyph only has to draw its lines and takes
    // on the hover colour by itself.
    p.setPen(QPen(hover ? QColor(0xE0, 0xE0, 0xE0) : QColor(0xB2, 0xB2, 0xB2), 2.6, Qt::SolidLine,
                  Qt::RoundCap));
    glyph(p);
    return image;
}

} // namespace

QImage closeButton(bool hover)
{
    return chromeButton(hover, [](QPainter &p) {
        p.drawLine(QPointF(23, 23), QPointF(41, 41));
        p.drawLine(QPointF(41, 23), QPointF(23, 41));
    });
}

QImage minimiseButton(bool hover)
{
    return chromeButton(hover, [](QPainter &p) { p.drawLine(QPointF(22, 32), QPointF(42, 32)); });
}

QImage folderButton(bool hover)
{
    QImage image = blankImage(116, 68);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The button lies over the right end of the path field: on hover it lights that end,
    // rounded like the field's own corners.
    if (hover) {
        // Only the right corners are rounded, by 8 pixels; the left edge stays straight where it
        // meets the rest of the field.
        QPainterPath lit;
        lit.moveTo(0, 0);
        lit.lineTo(108, 0);
        lit.quadTo(116, 0, 116, 8);
        lit.lineTo(116, 60);
        lit.quadTo(116, 68, 108, 68);
        lit.lineTo(0, 68);
        lit.closeSubpath();
        p.fillPath(lit, QColor(255, 255, 255, 28));
    }
    p.setPen(QPen(QColor(255, 255, 255, 45), 2.0));
    p.drawLine(QPointF(1, 16), QPointF(1, 52));

    const QColor ink = hover ? QColor(0xFF, 0xFF, 0xFF) : QColor(0xAA, 0xAA, 0xAA);
    QPainterPath folder;
    folder.moveTo(40, 23);
    folder.lineTo(40, 45);
    folder.quadTo(40, 48, 43, 48);
    folder.lineTo(75, 48);
    folder.quadTo(78, 48, 78, 45);
    folder.lineTo(78, 29);
    folder.quadTo(78, 26, 75, 26);
    folder.lineTo(57, 26);
    folder.lineTo(53, 21);
    folder.lineTo(43, 21);
    folder.quadTo(40, 21, 40, 23);
    folder.closeSubpath();
    p.setPen(QPen(ink, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(folder);
    p.drawLine(QPointF(41, 31), QPointF(77, 31));
    return image;
}

QImage toastCard()
{
    QImage image = blankImage(800, 496);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x33, 0x33, 0x33));
    p.drawRoundedRect(QRectF(0, 0, 800, 496), 12, 12);
    return image;
}

QImage noticeIcon()
{
    QImage image = blankImage(80, 80);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xEF, 0x5C, 0x48));
    p.drawEllipse(QRectF(2, 2, 76, 76));
    // The round caps add 4 pixels at each end, so the stroke covers y = 16 to 50 and leaves a gap
    // of 4.5 above the dot, which starts at 54.5.
    p.setPen(QPen(Qt::white, 8.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(40, 20), QPointF(40, 46));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(40, 59.5), 5.0, 5.0);
    return image;
}

QImage appIcon(int size)
{
    QImage image = blankImage(size, size);
    QPainter p(&image);
    // The margin scales with the icon: 7.68 pixels at 256, but under half a pixel at 16, where the
    // mark needs the room.
    const qreal margin = size * 0.03;
    drawLogo(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    return image;
}

} // namespace artwork
