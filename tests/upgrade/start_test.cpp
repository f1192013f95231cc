// Start of the program: the window as start_gui builds it, the resource
// folder, the output redirection, and the end of the process while a worker
// is still blocked.

#include <gtest/gtest.h>

#include <QDir>
#include <QIcon>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "communication/hid_access.h"
#include "platform/console_keys.h"
#include "support.h"

using namespace velmor_upgrade;
using namespace upgrade_test;
namespace fs = std::filesystem;

namespace {

fs::path committed_icon() { return UPGRADE_COMMITTED_ICON; }

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    pass.reset(false);
    batch_mode = false;
    QApplication::setWindowIcon(QIcon());
    dir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir->isValid());
    previous = fs::current_path();
    fs::current_path(dir->path().toStdString());
  }

  void TearDown() override {
    fs::current_path(previous);
    gui.app.reset();
    delete gui.window.data();
    pass.release_all();
    batch_mode = false;
  }

  void build(int hardware, const std::optional<fs::path>& resources = std::nullopt) {
    Hooks hooks;
    hooks.pass = pass.pass();
    hooks.show_box = [](QWidget*, const QString&, const QString&, const QString&) {};
    gui = build_gui(hardware, 76, resources, hooks);
  }

  std::unique_ptr<QTemporaryDir> dir;
  fs::path previous;
  Gui gui;
  ScriptedPass pass;
};

TEST_F(StartUp, WindowFromTheWorkingDirectory) {
  struct Case {
    bool marker, icon;
    int hardware;
    const char* title;
  } cases[] = {
      {false, true, 7051, "Velmor 7051/7057 firmware upgrade (version 76)"},
      {true, false, 7044, "Velmor 7043 to 7013 (version 76) - BATCH MODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TearDown();
    SetUp();
    if (c.marker) std::ofstream(BATCH_MODE_FILE) << "contents are never read";
    if (c.icon) fs::copy_file(committed_icon(), ICON_FILE);
    build(c.hardware);
    EXPECT_EQ(batch_mode, c.marker);
    EXPECT_EQ(gui.window->windowTitle().toStdString(), c.title);
    EXPECT_EQ(gui.window->minimumSize(), QSize(520, 400));
    EXPECT_EQ(gui.window->maximumSize(), QSize(520, 400));
    // Without an icon the window is built all the same, with the default one.
    EXPECT_EQ(QApplication::windowIcon().isNull(), !c.icon);
    EXPECT_TRUE(wait_until([&] { return pass.calls() == 1; }));
  }
}

TEST_F(StartUp, PackagedProgramTakesItsIconFromTheResourceFolder) {
  QTemporaryDir resources;
  fs::copy_file(committed_icon(), fs::path(resources.path().toStdString()) / ICON_FILE);
  build(7051, fs::path(resources.path().toStdString()));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  // The committed icon carries the sizes Windows asks for.
  auto sizes = QApplication::windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)) && sizes.contains(QSize(48, 48)));
}

TEST(StartUpPaths, ResourceFolderOnlyWhenPackaged) {
  application();
  EXPECT_FALSE(packaged_resource_folder()) << "a build tree is no package";
  fs::path program = QCoreApplication::applicationDirPath().toStdString();
  fs::path folder = program / VELMOR_RESOURCE_SUBDIR;
  ASSERT_FALSE(fs::exists(folder));
  fs::create_directories(folder);
  auto found = packaged_resource_folder();
  fs::remove(folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::weakly_canonical(folder));
}

TEST(StartUpPaths, RedirectionKeepsAStreamWhoseFileCannotBeOpened) {
  QTemporaryDir dir;
  fs::path err_file = fs::path(dir.path().toStdString()) / "debug_err.txt";
  struct stat before_out {}, after_out{}, after_err{}, file{};
  std::fflush(nullptr);
  int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  fstat(STDOUT_FILENO, &before_out);

  redirect_output("/nonexistent-folder/debug.txt", err_file);
  std::fputs("to the file\n", stderr);
  std::fflush(stderr);
  fstat(STDOUT_FILENO, &after_out);
  fstat(STDERR_FILENO, &after_err);

  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);

  EXPECT_EQ(after_out.st_ino, before_out.st_ino) << "standard output stays as it was";
  ASSERT_EQ(stat(err_file.string().c_str(), &file), 0);
  EXPECT_EQ(after_err.st_ino, file.st_ino);
  std::ifstream in(err_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "to the file\n");
}

// The packaged macOS program writes its trace into the user's own log
// folder, never to fixed names in a folder every user can write to.
TEST(StartUpPaths, TraceFolderIsTheUsersOwnLogFolder) {
  QTemporaryDir dir;
  fs::path home = dir.path().toStdString();
  auto folder = user_log_folder(home.string().c_str());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home / "Library" / "Logs" / "Velmor");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(user_log_folder(home.string().c_str()), folder) << "an existing folder is taken as it is";

  EXPECT_FALSE(user_log_folder(nullptr)) << "no home folder";
  EXPECT_FALSE(user_log_folder("")) << "an empty home folder";
  fs::path blocked = home / "blocked";
  std::ofstream(blocked) << "a file where Library would go";
  EXPECT_FALSE(user_log_folder(blocked.string().c_str())) << "a folder that cannot be created";
}

// A converter that is never plugged in: the link waits for it forever.
class NoConverter : public communication::HidAccess {
 public:
  std::unique_ptr<communication::HidDevice> open(std::uint16_t, std::uint16_t) override { return nullptr; }
};

enum class Quit { WhileWaitingForConverter, DuringThePass, ByKeyQ };

[[noreturn]] void run_and_quit(Quit how) {
  application();
  communication::set_hid_access(std::make_shared<NoConverter>());
  auto keys = std::make_shared<platform::ScriptedKeys>();
  Hooks hooks;
  end_on_quit_key(hooks.stop, keys);
  if (how == Quit::DuringThePass) {
    hooks.pass = [](msg::Link&, cmd::Queue& queue) -> commands::PassResult {
      queue.put(cmd::Connected{});
      static std::mutex mutex;
      static std::condition_variable never;
      std::unique_lock lock(mutex);
      never.wait(lock, [] { return false; });
      return commands::Failure(commands::Reason::stopped);
    };
    hooks.confirm_quit = [](QWidget*) {
      std::fputs("asked to confirm\n", stderr);
      return true;
    };
  }
  QTimer::singleShot(600, [how, keys] {
    if (how == Quit::ByKeyQ) {
      keys->press('q');
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->close();
  });
  const int status = start_gui(hooks);
  std::fflush(nullptr);
  std::_Exit(status);
}

TEST(StartUpDeathTest, QuittingWhileTheWorkerIsBlockedEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The real pass, blocked in the link layer's wait for a converter. No
  // unit was upgraded: status 1, so that a script does not take it for a success.
  EXPECT_EXIT(run_and_quit(Quit::WhileWaitingForConverter), ::testing::ExitedWithCode(1), "");
  // A pass in the middle of writing: the user confirms and the program ends, with 1.
  EXPECT_EXIT(run_and_quit(Quit::DuringThePass), ::testing::ExitedWithCode(1), "asked to confirm");
  // The console key q while the link waits ends the program with status 1.
  EXPECT_EXIT(run_and_quit(Quit::ByKeyQ), ::testing::ExitedWithCode(1), "");
}

}  // namespace
