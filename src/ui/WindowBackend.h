// WindowBackend: what a platform's window implementation provides to the window layer, as one
// table: native windows and visual controls behind opaque handles, their display operations,
// message boxes and the fatal-error box. Window and WindowSystem keep everything else (the
// controls by name, events and the busy rule, the components, the pictures that arrive in
// pieces, modal windows and their nested loops) and call the platform only through this table,
// as a video driver of SDL fills SDL's table. WindowQt.cpp implements it on Qt Widgets; a Win32
// implementation on native controls fills the same table.
//
// Texts cross this table as GBK texts; the backend converts them to what its platform shows.
// Pictures cross it decoded (Picture.h). Every call is made on the UI thread; the backend calls
// back (close requests, clicks) on the same thread, from the event loop, never from inside one
// of the calls below.
#pragma once

#include <functional>
#include <vector>

#include "core/Text.h"
#include "ui/Picture.h"
#include "ui/WindowDefinition.h"

namespace exam {

// One native window or control, as its backend made it. Only the backend looks inside; the
// window layer stores it and passes it back.
struct NativeObject;
using NativeHandle = NativeObject*;

// The icons of message boxes (the values are the icon flags of messageBox).
enum class BoxIcon { None = 0, Error = 16, Question = 32, Exclamation = 48, Information = 64 };

class WindowBackend {
public:
    virtual ~WindowBackend() = default;

    // A top-level window, hidden, as `definition` describes it (client size, caption, border,
    // taskbar, background drawn from `background` when the definition names a picture).
    // `closeRequested` is called when the user asks to close it: Esc when the definition says
    // so and the control with the focus does not take the key itself, or the window manager's
    // close. The window itself never closes: the window layer destroys it.
    virtual NativeHandle createWindow(const WindowDefinition& definition, const Picture& background,
                                      std::function<void()> closeRequested) = 0;
    // A visual control (label, edit box, button, check box, picture box, tab control) of
    // `window`, inside `parent` (nullptr: the window; else a picture box, or the tab control
    // whose page `definition.page` holds it), with the definition's geometry, properties,
    // visibility and enabled state. `picture`: a label's background or a picture box's first
    // picture. `clicked` is called when a button or check box is clicked. nullptr when the
    // control cannot be made.
    virtual NativeHandle createControl(NativeHandle window, NativeHandle parent,
                                       const ControlDefinition& definition, const Picture& picture,
                                       std::function<void()> clicked) = 0;
    // Ends `window` and its controls: hidden at once and no callback any more; freed once none
    // of their callbacks can be on the stack.
    virtual void destroyWindow(NativeHandle window) = 0;

    // The keyboard focus moves through `controls` in this order; the first one has the focus.
    virtual void setTabOrder(const std::vector<NativeHandle>& controls) = 0;
    // Centred on the screen (the primary one).
    virtual void centre(NativeHandle window) = 0;
    // Shown, in front and active.
    virtual void show(NativeHandle window) = 0;
    // Restored when minimised, brought to the front and, when shown, made active.
    virtual void bringToFront(NativeHandle window) = 0;
    virtual void setVisible(NativeHandle window, bool visible) = 0;
    virtual bool isVisible(NativeHandle window) const = 0;
    // Of a window or a control. A disabled one takes no input and is drawn greyed.
    virtual void setEnabled(NativeHandle object, bool enabled) = 0;
    virtual bool isEnabled(NativeHandle object) const = 0;

    // A label's caption or an edit box's content; edit boxes hold line ends as CR LF.
    virtual void setText(NativeHandle control, const Text& text) = 0;
    virtual Text text(NativeHandle control) const = 0;
    // Shows `picture` in a picture box in the box's display mode (an empty one shows nothing);
    // a picture of several frames is animated.
    virtual void showPicture(NativeHandle pictureBox, Picture picture) = 0;
    // Shows the controls of page `page` (within the tab control's pages) and hides the others.
    virtual void selectPage(NativeHandle tabControl, int page) = 0;
    virtual int currentPage(NativeHandle tabControl) const = 0;

    // A message box with an OK button, owned by no window and modal to the whole program while
    // every window's timers and connections go on; returns when it is dismissed.
    virtual void messageBox(const Text& text, BoxIcon icon, const Text& caption) = 0;
    // The fatal-error box: the error icon, an OK button, owned by no window.
    virtual void fatalErrorBox(const Text& text, const Text& caption) = 0;
    // True when the windows are shown on a real desktop, where the input lock can be taken
    // (not the tests' offscreen platform).
    virtual bool onRealDesktop() const = 0;
};

// Makes `backend` the one the window layer uses (nullptr: none). The caller keeps it alive
// meanwhile; the program's entry installs it together with the event loop.
void installWindowBackend(WindowBackend* backend);
// The installed backend; the program stops with a message when none is installed.
WindowBackend& windowBackend();
WindowBackend* installedWindowBackend();

}  // namespace exam
