// The window backend on Qt Widgets: a QWidget per window and Qt's widgets for the controls. A
// handle is the widget's address. Texts become QStrings here (GBK to UTF-16 through UTF-8), and
// pictures are shown over their own pixels.
#include "ui/WindowQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>

#include <algorithm>
#include <functional>
#include <vector>

#include "ui/PictureBoxQt.h"

namespace exam {
namespace {

QString toQt(const Text& text) { return QString::fromStdString(text.toUtf8()); }
Text fromQt(const QString& text) { return Text::fromUtf8(text.toStdString()); }

NativeHandle handleOf(QWidget* widget) { return reinterpret_cast<NativeHandle>(widget); }

// The first frame of a picture of the system, ready to draw; null when there is none. The
// pixmap has pixels of its own: Qt may keep an image's pixels for a pixmap without copying them,
// and the picture goes once the window is made.
QPixmap pixmapOf(const Picture& picture) {
    if (picture.empty()) return QPixmap();
    return QPixmap::fromImage(
        qtImage(picture.frames.front()).convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

// The top-level widget: draws the window's background and turns Esc and close requests into
// the window's destruction.
class WindowWidget : public QWidget {
public:
    WindowWidget(const WindowDefinition& def, const Picture& background,
                 std::function<void()> closeRequest)
        : closeRequest_(std::move(closeRequest)), mode_(def.background),
          picture_(pixmapOf(background)), escCloses_(def.escCloses) {
        Qt::WindowFlags flags = Qt::Window;
        if (def.borderless) flags |= Qt::FramelessWindowHint;
        if (!def.inTaskbar) flags |= Qt::Tool;
        setWindowFlags(flags);
        setWindowTitle(toQt(def.caption));
        setFixedSize(def.width, def.height);
    }

    void forgetOwner() { closeRequest_ = nullptr; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (mode_ == BackgroundMode::ButtonFace || picture_.isNull()) {
            painter.fillRect(rect(), QColor::fromRgb(kButtonFace));
        } else if (mode_ == BackgroundMode::Tiled) {
            painter.drawTiledPixmap(rect(), picture_);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(rect(), picture_);
        }
    }

    // Reached only when the focused control did not take the key itself.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && escCloses_ && event->modifiers() == Qt::NoModifier) {
            event->accept();
            if (closeRequest_) closeRequest_();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    // The window manager's close (Alt+F4 and the like) destroys the window the same way; the
    // widget itself is never closed by Qt, only deleted by the backend.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (closeRequest_) closeRequest_();
    }

private:
    std::function<void()> closeRequest_;
    BackgroundMode mode_;
    QPixmap picture_;
    bool escCloses_;
};

// A label whose background picture is laid out from its parent's origin, so that a label on a
// picture box with the same picture blends into it.
class LabelWidget : public QLabel {
public:
    LabelWidget(QWidget* parent, const ControlDefinition& def, const Picture& background)
        : QLabel(parent), background_(QColor::fromRgb(def.background)),
          picture_(pixmapOf(background)) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            if (picture_.isNull()) {
                painter.fillRect(rect(), background_);
            } else {
                painter.drawTiledPixmap(rect(), picture_, pos());
            }
        }
        QLabel::paintEvent(event);
    }

private:
    QColor background_;
    QPixmap picture_;
};

void applyTextStyle(QWidget* widget, const ControlDefinition& def) {
    widget->setFont(interfaceFont(def.fontPixels));
    QPalette palette = widget->palette();
    // The disabled group keeps the style's grey text: a disabled control is drawn greyed.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, QColor::fromRgb(def.textColour));
        palette.setColor(group, QPalette::Text, QColor::fromRgb(def.textColour));
        palette.setColor(group, QPalette::ButtonText, QColor::fromRgb(def.textColour));
    }
    palette.setColor(QPalette::Window, QColor::fromRgb(def.background));
    palette.setColor(QPalette::Base, QColor::fromRgb(def.background));
    widget->setPalette(palette);
}

Qt::Alignment qtAlignment(Alignment a) {
    return (a == Alignment::Centre ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop;
}

// Edit boxes hold Windows line ends (CR LF); Qt's multi-line box holds LF.
QString toMultiLine(const Text& text) { return toQt(text).replace(QStringLiteral("\r\n"), "\n"); }
Text fromMultiLine(const QString& text) {
    QString crlf = text;
    return fromQt(crlf.replace('\n', QStringLiteral("\r\n")));
}

QWidget* makeEditBox(QWidget* parent, const ControlDefinition& def) {
    if (!def.edit.multiLine) {
        auto* edit = new QLineEdit(parent);
        edit->setFrame(def.edit.sunkenBorder);
        edit->setReadOnly(def.edit.readOnly);
        if (def.edit.maxLength > 0) edit->setMaxLength(def.edit.maxLength);
        edit->setText(toQt(def.caption));
        return edit;
    }
    auto* edit = new QPlainTextEdit(parent);
    edit->setReadOnly(def.edit.readOnly);
    edit->setVerticalScrollBarPolicy(def.edit.verticalScrollBar ? Qt::ScrollBarAlwaysOn
                                                                : Qt::ScrollBarAlwaysOff);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setFrameStyle(def.edit.sunkenBorder ? (QFrame::StyledPanel | QFrame::Sunken)
                                              : QFrame::NoFrame);
    edit->setPlainText(toMultiLine(def.caption));
    if (def.edit.hideSelection) {
        // Without the focus the selection is drawn as plain text.
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor::fromRgb(def.background));
        palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                         QColor::fromRgb(def.textColour));
        edit->setPalette(palette);
    }
    return edit;
}

class QtWindowBackend final : public WindowBackend {
public:
    ~QtWindowBackend() override {
        for (const QPointer<QWidget>& w : doomed_) delete w.data();
    }

    NativeHandle createWindow(const WindowDefinition& def, const Picture& background,
                              std::function<void()> closeRequested) override {
        auto* top = new WindowWidget(def, background, std::move(closeRequested));
        top->setObjectName(toQt(GBK("窗口")));
        top->setFont(interfaceFont());
        return handleOf(top);
    }

    NativeHandle createControl(NativeHandle window, NativeHandle parentHandle,
                               const ControlDefinition& def, const Picture& picture,
                               std::function<void()> clicked) override {
        QWidget* parent = parentHandle ? qtWidget(parentHandle) : qtWidget(window);
        if (auto* stack = qobject_cast<QStackedWidget*>(parent)) {
            if (def.page < 0 || def.page >= stack->count()) return nullptr;
            parent = stack->widget(def.page);
        }
        QWidget* w = nullptr;
        switch (def.kind) {
        case ControlKind::Label: {
            auto* label = new LabelWidget(parent, def, picture);
            label->setText(toQt(def.caption));
            label->setAlignment(qtAlignment(def.alignment));
            label->setWordWrap(false);
            label->setFrameShape(def.border ? QFrame::Box : QFrame::NoFrame);
            label->setTextFormat(Qt::PlainText);
            w = label;
            break;
        }
        case ControlKind::EditBox: w = makeEditBox(parent, def); break;
        case ControlKind::Button: {
            auto* button = new QPushButton(toQt(def.caption), parent);
            button->setAutoDefault(false);
            QObject::connect(button, &QPushButton::clicked, button, [clicked] { clicked(); });
            w = button;
            break;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(toQt(def.caption), parent);
            box->setAutoFillBackground(true);
            QObject::connect(box, &QCheckBox::clicked, box, [clicked] { clicked(); });
            w = box;
            break;
        }
        case ControlKind::PictureBox: {
            auto* box = new PictureBox(parent, def.displayMode, def.background);
            box->setPicture(picture);
            w = box;
            break;
        }
        case ControlKind::TabControl: {
            auto* stack = new QStackedWidget(parent);
            for (int i = 0; i < std::max(1, def.pages); ++i) {
                auto* page = new QWidget(stack);
                page->setAutoFillBackground(true);
                stack->addWidget(page);
            }
            stack->setAutoFillBackground(true);
            w = stack;
            break;
        }
        default: return nullptr;
        }
        w->setObjectName(toQt(def.name));
        if (def.kind != ControlKind::PictureBox && def.kind != ControlKind::TabControl) {
            applyTextStyle(w, def);
        } else {
            QPalette palette = w->palette();
            palette.setColor(QPalette::Window, QColor::fromRgb(def.background));
            w->setPalette(palette);
        }
        if (def.kind == ControlKind::Label || def.kind == ControlKind::PictureBox ||
            def.kind == ControlKind::TabControl) {
            w->setFocusPolicy(Qt::NoFocus);
        }
        w->setGeometry(def.geometry.x, def.geometry.y, def.geometry.width, def.geometry.height);
        w->setEnabled(!def.disabled);
        w->setVisible(def.visible);
        return handleOf(w);
    }

    void destroyWindow(NativeHandle window) override {
        auto* top = static_cast<WindowWidget*>(qtWidget(window));
        top->forgetOwner();
        top->hide();
        for (QObject* child : top->findChildren<QObject*>()) child->blockSignals(true);
        // A widget of this window may still have a frame on the stack (a context menu's loop):
        // the tree goes when control returns to the loop, at the latest with the backend.
        doomed_.erase(std::remove_if(doomed_.begin(), doomed_.end(),
                                     [](const QPointer<QWidget>& p) { return p.isNull(); }),
                      doomed_.end());
        doomed_.emplace_back(top);
        top->deleteLater();
    }

    void setTabOrder(const std::vector<NativeHandle>& controls) override {
        for (std::size_t i = 1; i < controls.size(); ++i) {
            QWidget::setTabOrder(qtWidget(controls[i - 1]), qtWidget(controls[i]));
        }
        if (!controls.empty()) qtWidget(controls.front())->setFocus(Qt::OtherFocusReason);
    }

    void centre(NativeHandle window) override {
        QWidget* top = qtWidget(window);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        top->move(screen.x() + (screen.width() - top->width()) / 2,
                  screen.y() + (screen.height() - top->height()) / 2);
    }

    void show(NativeHandle window) override {
        QWidget* top = qtWidget(window);
        top->show();
        top->raise();
        top->activateWindow();
    }

    void bringToFront(NativeHandle window) override {
        QWidget* top = qtWidget(window);
        if (top->isMinimized()) top->showNormal();
        top->raise();
        if (top->isVisible()) top->activateWindow();
    }

    void setVisible(NativeHandle window, bool visible) override {
        qtWidget(window)->setVisible(visible);
    }
    bool isVisible(NativeHandle window) const override { return qtWidget(window)->isVisible(); }
    void setEnabled(NativeHandle object, bool enabled) override {
        qtWidget(object)->setEnabled(enabled);
    }
    bool isEnabled(NativeHandle object) const override { return qtWidget(object)->isEnabled(); }

    void setText(NativeHandle control, const Text& text) override {
        QWidget* w = qtWidget(control);
        if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setText(toQt(text));
        } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
            line->setText(toQt(text));
        } else if (auto* multi = qobject_cast<QPlainTextEdit*>(w)) {
            multi->setPlainText(toMultiLine(text));
        }
    }

    Text text(NativeHandle control) const override {
        QWidget* w = qtWidget(control);
        if (auto* label = qobject_cast<QLabel*>(w)) return fromQt(label->text());
        if (auto* line = qobject_cast<QLineEdit*>(w)) return fromQt(line->text());
        if (auto* multi = qobject_cast<QPlainTextEdit*>(w)) return fromMultiLine(multi->toPlainText());
        return Text();
    }

    void showPicture(NativeHandle pictureBox, Picture picture) override {
        static_cast<PictureBox*>(qtWidget(pictureBox))->setPicture(std::move(picture));
    }

    void selectPage(NativeHandle tabControl, int page) override {
        static_cast<QStackedWidget*>(qtWidget(tabControl))->setCurrentIndex(page);
    }
    int currentPage(NativeHandle tabControl) const override {
        return static_cast<QStackedWidget*>(qtWidget(tabControl))->currentIndex();
    }

    void messageBox(const Text& text, BoxIcon icon, const Text& caption) override {
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        switch (icon) {
        case BoxIcon::Error: shown = QMessageBox::Critical; break;
        case BoxIcon::Question: shown = QMessageBox::Question; break;
        case BoxIcon::Exclamation: shown = QMessageBox::Warning; break;
        case BoxIcon::Information: shown = QMessageBox::Information; break;
        case BoxIcon::None: break;
        }
        runBox(shown, text, caption, QStringLiteral("messageBox"));
    }

    void fatalErrorBox(const Text& text, const Text& caption) override {
        runBox(QMessageBox::Critical, text, caption, QStringLiteral("fatalErrorBox"));
    }

    bool onRealDesktop() const override {
        return QGuiApplication::platformName() == QLatin1String("xcb");
    }

private:
    static void runBox(QMessageBox::Icon icon, const Text& text, const Text& caption,
                       const QString& name) {
        QMessageBox box(icon, toQt(caption), toQt(text), QMessageBox::Ok);
        box.setObjectName(name);
        box.setTextFormat(Qt::PlainText);
        // Task-modal: no window of the system takes input until the box is dismissed, while
        // their timers and connections go on in the box's loop.
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    }

    std::vector<QPointer<QWidget>> doomed_;  // deleteLater'd, deleted at the latest by ~backend
};

}  // namespace

std::unique_ptr<WindowBackend> makeQtWindowBackend() { return std::make_unique<QtWindowBackend>(); }

QWidget* qtWidget(NativeHandle handle) { return reinterpret_cast<QWidget*>(handle); }

QWidget* qtWidget(const Window& window) { return qtWidget(window.nativeWindow()); }

QWidget* qtControl(const Window& window, const Text& name) {
    return qtWidget(window.nativeControl(name));
}

QFont interfaceFont(int pixels) {
    QFont font(QStringLiteral("WenQuanYi Zen Hei"));
    font.setPixelSize(pixels > 0 ? pixels : 12);
    font.setWeight(QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace exam
