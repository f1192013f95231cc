// Hooks for showing the program without a person at the screen: pictures of
// its three states and a final box that confirms itself, and a mark on
// standard error when the window is first drawn.

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <array>
#include <cstdio>

#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace velmor_upgrade {
namespace {

constexpr int WAITING_SHOT_MS = 0;  // a unit already plugged in answers within 0.1 s
constexpr int UPGRADING_SHOT_MS = 2000;  // the bar has visibly moved by then
constexpr int FINAL_BOX_MS = 1500;

struct DemoState {
  QString dir;
  State state = State::Waiting;
  std::array<bool, 3> taken{};
};

// The pictures are taken without a window manager, so each gets a plain
// title bar drawn above it, to show the title as well.
QPixmap with_title(const QPixmap& content, const QString& title) {
  constexpr int BAR = 24;
  QPixmap framed(content.width(), content.height() + BAR);
  framed.fill(QColor(0x3c, 0x3c, 0x3c));
  QPainter painter(&framed);
  painter.setPen(Qt::white);
  painter.drawText(QRect(8, 0, content.width() - 16, BAR), Qt::AlignVCenter | Qt::AlignLeft, title);
  painter.drawPixmap(0, BAR, content);
  return framed;
}

void save(const QPixmap& picture, const QString& path) {
  if (picture.save(path, "PNG"))
    trace::print("Demo: saved {}", path.toStdString());
  else
    trace::print("Demo: Error! Cannot save {}", path.toStdString());
}

class FirstPaint : public QObject {
 public:
  FirstPaint(QObject* parent, const char* line) : QObject(parent), line_(line) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!done_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      done_ = true;
      std::fprintf(stderr, "%s\n", line_);
      std::fflush(stderr);
    }
    return false;
  }

 private:
  const char* line_;
  bool done_ = false;
};

}  // namespace

Hooks demo_hooks(const QString& screenshot_dir, bool auto_ok) {
  Hooks hooks;
  auto demo = std::make_shared<DemoState>();
  demo->dir = screenshot_dir;
  bool shots = !screenshot_dir.isEmpty();
  if (shots) {
    QDir().mkpath(screenshot_dir);
    hooks.on_state = [demo](State state, QWidget* window) {
      demo->state = state;
      int delay = state == State::Waiting ? WAITING_SHOT_MS : state == State::Upgrading ? UPGRADING_SHOT_MS : -1;
      auto index = static_cast<std::size_t>(state);
      if (delay < 0 || demo->taken[index]) return;
      QPointer<QWidget> target(window);
      QTimer::singleShot(delay, window, [demo, target, state, index] {
        if (!target || demo->state != state || demo->taken[index]) return;
        demo->taken[index] = true;
        const char* name = state == State::Waiting ? "1-waiting.png" : "2-upgrading.png";
        save(with_title(target->grab(), target->windowTitle()), demo->dir + "/" + name);
      });
    };
  }
  if (shots || auto_ok) {
    hooks.show_box = [demo, shots](QWidget* parent, const QString& title, const QString& text,
                                   const QString& details) {
      QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
      if (!details.isEmpty()) {
        box.setDetailedText(details);
        trace::print("Demo: box details: {}", QString(details).replace('\n', ' ').toStdString());
        // Opened, so that the picture shows them.
        if (shots)
          for (auto* button : box.buttons())
            if (box.buttonRole(button) == QMessageBox::ActionRole) QTimer::singleShot(0, button, &QAbstractButton::click);
      }
      QPointer<QWidget> window(parent);
      // Nobody reads this box, so its words go to the trace as well.
      trace::print("Demo: box {}: {}", title.toStdString(), QString(text).replace('\n', ' ').toStdString());
      QTimer::singleShot(FINAL_BOX_MS, &box, [&box, window, demo, shots] {
        if (shots && window && !demo->taken[2]) {
          demo->taken[2] = true;
          // The window with its box in front, as the user sees it.
          QPixmap picture = window->grab();
          QPixmap front = with_title(box.grab(), box.windowTitle());
          QPainter painter(&picture);
          QPoint at((picture.width() - front.width()) / 2, (picture.height() - front.height()) / 2);
          painter.drawPixmap(at, front);
          painter.setPen(Qt::darkGray);
          painter.drawRect(QRect(at, front.size()).adjusted(0, 0, -1, -1));
          painter.end();
          save(with_title(picture, window->windowTitle()), demo->dir + "/3-final.png");
        }
        box.accept();
      });
      box.exec();
    };
  }
  return hooks;
}

void report_first_paint(const char* line) { qApp->installEventFilter(new FirstPaint(qApp, line)); }

}  // namespace velmor_upgrade
