#pragma once

class QWidget;

// The "fontSize" rule: forms give some widgets an integer dynamic property "fontSize",
// a point size meant for 96 DPI. It becomes fontSize * 192 / (logical DPI x + y of
// `window`) points, so the text keeps its pixel size at higher logical DPI.
// A widget without the property keeps its font.
void applyFontSizeProperty(QWidget *widget, QWidget *window);

// Applies the rule to every push button among the window's descendants, in child order.
void applyFontSizePropertyToButtons(QWidget *window);

// The point size the rule gives, truncated to a whole point: rounding down never lets
// the text outgrow the room its form gives it.
int fontSizePointSize(int fontSize, int logicalDpiX, int logicalDpiY);
