// The menu, tray, single-instance and window-event handlers on a headless application whose
// pages are recording fakes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "command/system_tray/system_tray.h"
#include "lib/setup.h"
#include "log_capture.h"
#include "menu/menu.h"
#include "shell/headless_app.h"
#include "system_tray/system_tray.h"
#include "util/log.h"

namespace tw {
namespace {

// All three ways of sending end in send(), so one list holds the messages in the order they came.
// The mutex covers both the writing and the reading of it, so a message may come from another
// thread than the test's.
class RecordingPage : public shell::PageLink {
  public:
    void send(const Json& message) override {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
    }
    void send_answer(const Json& message) override { send(message); }
    void send_ordered(const OrderedJson& message) override { send(Json(message)); }
    void close() override {}
    std::vector<Json> events() {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const Json& m : messages_)
            if (m.contains("event") && m["event"] != "log://log") out.push_back(m);
        return out;
    }

  private:
    std::mutex mu_;
    std::vector<Json> messages_;
};

// An application with the windows `main` and `analysis`, each with a recording page, and the
// log records written meanwhile.
class Handlers : public ::testing::Test {
  protected:
    // A page attaches to a window by its label, so each window is created before its page is
    // attached. A failed ASSERT here ends the set-up, and GoogleTest then does not run the test
    // body.
    void SetUp() override {
        for (auto& [label, page] : {std::pair{"main", main_}, std::pair{"analysis", analysis_}}) {
            ASSERT_TRUE(app_->create_window({label, "index.html", "", 800, 600, true}).ok());
            ASSERT_TRUE(app_->attach_now(label, page).ok());
        }
    }

    // Level, target and text must each match in full; a record that only contains the message does
    // not count.
    bool logged(log::Level level, const std::string& target, const std::string& message) {
        for (const test::LogLine& l : logs_.records())
            if (l.level == level && l.target == target && l.message == message) return true;
        return false;
    }

    std::shared_ptr<shell::HeadlessApp> app_ = shell::HeadlessApp::create();
    std::shared_ptr<RecordingPage> main_ = std::make_shared<RecordingPage>();
    std::shared_ptr<RecordingPage> analysis_ = std::make_shared<RecordingPage>();
    test::LogCapture logs_;
};

TEST_F(Handlers, MenuItemsBecomeEventsForMainWhereverChosen) {
    struct Row {
        const char* item;
        const char* event;
        const char* payload;
    };
    const Row rows[] = {
        {"project_settings", "projectSettings", "project-settings"},
        {"import", "import", "import"},
        {"open_json_dir", "openJsonDir", "open-json-dir"},
        {"English", "language", "en"},
        {"Japanese", "language", "ja"},
        {"about", "openUrl", "url-about"},
        {"release_notes", "openUrl", "url-release-notes"},
        {"setup_guide", "openUrl", "url-setup-guide"},
        {"operation_guide", "openUrl", "url-operation-guide"},
        {"tutorial", "navigate", "/tutorial"},
    };
    auto bar = menu::create_menu();
    std::vector<Json> want;
    for (const Row& r : rows) {
        ASSERT_NE(bar.find(r.item), nullptr) << r.item;
        menu::on_menu_click(*app_, bar, {"analysis", r.item});
        want.push_back(Json{{"event", r.event}, {"payload", r.payload}});
    }
    // An unknown item adds nothing to `want`, so the comparison below also fails if it sends an
    // event: ten rows, ten events, in the order of the clicks.
    menu::on_menu_click(*app_, bar, {"analysis", "no_such_item"});
    EXPECT_EQ(main_->events(), want);
    EXPECT_TRUE(analysis_->events().empty());
}

TEST_F(Handlers, MenuBarHasFiveMenusInOrder) {
    auto bar = menu::create_menu();
    std::vector<std::string> titles;
    for (const auto& m : bar.menus) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Language", "Help"}));
    EXPECT_EQ(bar.menus[4].items[0].text, "About Twinscope");
}

TEST_F(Handlers, MaximizeActsOnTheWindowItWasChosenIn) {
    // Maximize is carried out on the window itself; `main` gets no event for it, unlike the items
    // in the table above.
    menu::handle_menu_event(*app_, {"analysis", "maximize"});
    EXPECT_TRUE(app_->window("analysis")->maximized);
    EXPECT_FALSE(app_->window("main")->maximized);
    EXPECT_TRUE(main_->events().empty());
}

TEST_F(Handlers, MenuEventsWithoutMainAreLogged) {
    ASSERT_TRUE(app_->destroy("main").ok());
    // destroy() takes effect in the loop, so the loop has to run once. The exit is posted
    // beforehand to make run() return.
    app_->post([this] { app_->exit_loop(0); });
    app_->run();  // carries out the destroy
    menu::handle_menu_event(*app_, {"analysis", "import"});
    EXPECT_TRUE(logged(log::Level::Error, "twinscope::menu",
                       "An error occurred while importing. Window not found"));
}

TEST_F(Handlers, TrayLeftClickBringsMainBackAndHideHidesIt) {
    using K = shell::TrayEventKind;
    ASSERT_TRUE(app_->hide("main").ok());
    system_tray::handle_system_tray_event(*app_, {K::LeftClick, ""});
    auto main = app_->window("main");
    EXPECT_TRUE(main->shown);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(main->minimized);

    system_tray::handle_system_tray_event(*app_, {K::MenuItem, "hide"});
    EXPECT_FALSE(app_->window("main")->shown);
    // The window is hidden at this point, so a right or double click that acted like a left click
    // would show it again.
    system_tray::handle_system_tray_event(*app_, {K::RightClick, ""});
    system_tray::handle_system_tray_event(*app_, {K::DoubleClick, ""});
    EXPECT_FALSE(app_->window("main")->shown);
}

TEST_F(Handlers, TrayWithoutMainLogsThatItIsMissing) {
    // The fixture's application has a `main`, so a second one without windows is used. logged()
    // still finds the record, as the capture is not bound to either application.
    auto app = shell::HeadlessApp::create();
    system_tray::handle_system_tray_event(*app, {shell::TrayEventKind::MenuItem, "hide"});
    EXPECT_TRUE(logged(log::Level::Error, "twinscope::system_tray", "Main window not found."));
}

TEST_F(Handlers, UpdateMarkedMarksTheTrayAndAlwaysAnswersNull) {
    auto bare = shell::HeadlessApp::create();
    auto answer = command::system_tray::update_marked(*bare);  // no tray at all
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());

    auto tray = system_tray::create_system_tray();
    ASSERT_EQ(tray->items().size(), 2u);
    EXPECT_EQ(tray->items()[0].id, "quit");
    EXPECT_EQ(tray->items()[1].id, "hide");
    // update_marked() is given only the application, so the tray has to be in its state; the test
    // keeps its own pointer to look at the icon.
    app_->state().manage(tray);
    // The second round meets an icon that is already marked, and must give the same answer and
    // leave it marked.
    for (int i = 0; i < 2; ++i) {
        auto again = command::system_tray::update_marked(*app_);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again->is_null());
        EXPECT_EQ(tray->icon(), system_tray::TrayIcon::Marked);
    }
}

TEST_F(Handlers, FocusOfMainSendsOneUsageSituation) {
    using K = shell::WindowEventKind;
    // Each of these misses one half of the condition: the right event on another window, then
    // another event on the right window.
    handle_window_event(*app_, {"analysis", K::Focused});
    handle_window_event(*app_, {"main", K::Blurred});
    EXPECT_TRUE(main_->events().empty());
    handle_window_event(*app_, {"main", K::Focused});
    EXPECT_EQ(
        main_->events(),
        std::vector<Json>{Json({{"event", "usageSituation"}, {"payload", {{"pageName", "l"}}}})});
    EXPECT_TRUE(analysis_->events().empty());
    EXPECT_TRUE(logged(log::Level::Info, "twinscope", "focused"));
}

TEST_F(Handlers, ClosingMainHidesItAndOtherClosesGoAhead) {
    using K = shell::WindowEventKind;
    // Prevent stops the close, so `main` lives on hidden and can be shown again, as by the tray's
    // left click.
    EXPECT_EQ(handle_window_event(*app_, {"main", K::CloseRequested}), shell::CloseAction::Prevent);
    EXPECT_FALSE(app_->window("main")->shown);
    EXPECT_EQ(handle_window_event(*app_, {"analysis", K::CloseRequested}),
              shell::CloseAction::Proceed);
}

TEST_F(Handlers, DestroyingAWindowCountsTheRest) {
    ASSERT_TRUE(app_->destroy("analysis").ok());
    // Set after destroy() and still in time, because the destroy is carried out only in run(). Two
    // windows less one gives `windows.len(): 1`.
    app_->set_window_event_handler(
        [this](const shell::WindowEvent& e) { return handle_window_event(*app_, e); });
    app_->post([this] { app_->exit_loop(0); });
    app_->run();
    EXPECT_TRUE(logged(log::Level::Info, "twinscope", "windows.len(): 1"));
    EXPECT_FALSE(logged(log::Level::Info, "twinscope", "WindowEvent::Destroyed handled"));
}

TEST_F(Handlers, SecondStartShowsAndFocusesMain) {
    ASSERT_TRUE(app_->hide("main").ok());
    // The quotes inside the argument check the escaping: they must be logged as \" within the
    // quoted argument, so that the end of each argument stays clear.
    on_second_instance(*app_, {"/usr/bin/twinscope", "say \"hi\""}, "/home/u");
    EXPECT_TRUE(app_->window("main")->shown);
    EXPECT_TRUE(app_->window("main")->focused);
    EXPECT_TRUE(logged(log::Level::Info, "twinscope",
                       R"(Twinscope, ["/usr/bin/twinscope", "say \"hi\""], /home/u)"));
}

TEST(UtcOffsetText, SignAndTwoDigitParts) {
    struct Case {
        long seconds;
        const char* text;
    };
    // The sign belongs to the whole offset. 5 * 3600 + 45 * 60 + 7 is 20707 seconds and reads
    // +05:45:07; -59 seconds has zero hours, so its minus would be lost if it were taken from the
    // hours.
    for (Case c : {Case{0, "+00:00:00"}, Case{9 * 3600, "+09:00:00"},
                   Case{-(3 * 3600 + 30 * 60), "-03:30:00"},
                   Case{5 * 3600 + 45 * 60 + 7, "+05:45:07"}, Case{-59, "-00:00:59"}}) {
        UtcOffset o = UtcOffset::from_seconds(c.seconds);
        EXPECT_EQ(o.text(), c.text) << c.seconds;
        EXPECT_EQ(o.total_seconds(), c.seconds);
    }
}

}  // namespace
}  // namespace tw
