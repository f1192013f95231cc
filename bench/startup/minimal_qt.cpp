// The yardstick: the least a Qt Widgets program does to show a window of the
// same size, and the same mark on standard error when it is first drawn.
//
//   bench_startup_minimal_qt [--quit-when-shown]

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

class FirstPaint : public QObject {
 public:
  FirstPaint(QObject* parent, bool quit) : QObject(parent), quit_(quit) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!done_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      done_ = true;
      std::fprintf(stderr, "minimal: window shown\n");
      std::fflush(stderr);
      if (quit_) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    return false;
  }

 private:
  bool quit_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool quit = argc > 1 && std::strcmp(argv[1], "--quit-when-shown") == 0;
  QApplication app(argc, argv);
  app.installEventFilter(new FirstPaint(&app, quit));
  QWidget window;
  window.setWindowTitle("minimal");
  window.setFixedSize(520, 400);
  auto* column = new QVBoxLayout(&window);
  column->addWidget(new QLabel("A minimal window."));
  window.show();
  return app.exec();
}
