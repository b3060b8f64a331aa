// The window backend on Qt Widgets, and what the Qt layer's own tests and tools reach through
// it: the widget behind a native handle, and the interface font.
#pragma once

#include <QFont>
#include <QWidget>

#include <memory>

#include "core/Text.h"
#include "ui/Window.h"
#include "ui/WindowBackend.h"

namespace exam {

// The backend: top-level QWidgets for windows, Qt's widgets for the controls, QMessageBox for
// the boxes. Needs the QApplication, which must outlive it; deletes the widget trees of ended
// windows at the latest when it goes.
std::unique_ptr<WindowBackend> makeQtWindowBackend();

// The widget behind a handle of this backend.
QWidget* qtWidget(NativeHandle handle);
// The top-level widget of `window`, and the widget of its visual control `name` (nullptr for
// any other name).
QWidget* qtWidget(const Window& window);
QWidget* qtControl(const Window& window, const Text& name);

// The interface font: "WenQuanYi Zen Hei" at `pixels` character height (12 by default).
QFont interfaceFont(int pixels = 0);

}  // namespace exam
