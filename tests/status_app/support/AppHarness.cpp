/*
 * Runs the status program against a private X server and inspects the screen. The VirtualDisplay
 * constructor works in a fixed order: it starts Xvfb, reads back the display number, opens the
 * desktop and heartbeat connections, then optionally starts openbox and waits until it has
 * announced itself. The destructor undoes this in reverse. Window queries go through shownWindow,
 * so they only consider windows with a matching title that are shown and translucent. StatusApp
 * starts the program with its own home folder and environment. The free functions write and read
 * the settings file, count coloured or changed pixels in screenshots, and poll screenshots until a
 * condition holds.
 */
#include "AppHarness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace apptest {

// ---- VirtualDisplay

namespace {

// Starts a program with the given variables in place of inherited ones of
// the same name and its output discarded (descriptor 3 can carry a pipe's
// writing end); its process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& variables, int descriptor3 = -1)
{
    const machinetest::SpawnVectors vectors(argv, variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (descriptor3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; on any failure pid is reset to -1, so callers can
    // test pid > 0.
    if (posix_spawnp(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void endProcess(int pid)
{
    // Calling kill with -1 would signal every process the user may signal, and 0 would signal the
    // whole process group, so unset or failed pids are skipped.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT); // a stopped one ends too
        ::waitpid(pid, nullptr, 0);
    }
}

// Whether a process has stopped (state T in /proc/<pid>/stat, after the name).
bool isStopped(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses can itself contain ')' or spaces, so the last ')' is taken. For
    // example, in "1234 (openbox) T 1" the ')' is at index 13 and the state 'T' is at index 15.
    const size_t nameEnd = line.rfind(')');
    // An unreadable file gives an empty line, which counts as not stopped.
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'T';
}

} // namespace

VirtualDisplay::VirtualDisplay(WindowManager windowManager)
{
    int pipeFds[2];
    // Without a pipe there is no display number, so mNumber stays -1 and mRunning stays false.
    if (::pipe(pipeFds) != 0)
        return;
    // Xvfb picks a free display number and writes it to descriptor 3 once it listens.
    mServerPid = spawn({ "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp" }, {}, pipeFds[1]);
    ::close(pipeFds[1]);
    FILE* in = ::fdopen(pipeFds[0], "r");
    int number = -1;
    if (in != nullptr && std::fscanf(in, "%d", &number) == 1)
        mNumber = number;
    // fclose also closes the descriptor fdopen took over; only when fdopen failed is the
    // descriptor closed directly.
    if (in != nullptr)
        std::fclose(in);
    else
        ::close(pipeFds[0]);
    // Without a display number there is nothing to connect to.
    if (mNumber < 0)
        return;

    mDesktop = std::make_unique<XDesktop>(name());
    if (!mDesktop->connected())
        return;
    mHeartbeat = std::make_unique<XHeartbeat>(name());
    if (windowManager == WindowManager::none) {
        mRunning = true;
        return;
    }
    // The DISPLAY given here replaces any inherited one, so openbox attaches to this server.
    mWindowManagerPid = spawn({ "openbox", "--sm-disable", "--config-file", VQX_WINDOW_MANAGER_CONFIG },
                              { "DISPLAY=" + name() });
    // The window manager is there once it has announced itself on the screen.
    mRunning = mWindowManagerPid > 0
        && machinetest::waitUntil([&] { return mDesktop->windowManagerRunning(); }, 30s);
}

VirtualDisplay::~VirtualDisplay()
{
    // This process's own connections go first: a server that ends under them
    // would be a lost display.
    mHeartbeat.reset();
    mDesktop.reset();
    // The window manager ends before the server it is a client of.
    endProcess(mWindowManagerPid);
    endProcess(mServerPid);
}

std::pair<int, std::string> VirtualDisplay::run(const std::vector<std::string>& argv) const
{
    std::vector<std::string> resolved = argv;
    // Process runs a path: find the program on the PATH.
    if (!resolved.empty() && resolved[0].find('/') == std::string::npos)
        for (const char* folder : { "/usr/bin", "/bin", "/usr/local/bin" })
            if (::access((std::string(folder) + "/" + resolved[0]).c_str(), X_OK) == 0) {
                resolved[0] = std::string(folder) + "/" + resolved[0];
                break;
            }
    machinetest::Process process(resolved, { "DISPLAY=" + name() });
    std::string output;
    // Lines are collected until readLine yields nothing, with 20 seconds allowed for each line;
    // every line gets its newline back.
    while (auto line = process.readLine(20s))
        output += *line + "\n";
    const auto status = process.wait();
    // A missing exit status is reported as -1.
    return { status.value_or(-1), output };
}

// The window manager grabs the server for moments while it works (openbox
// does, often): stopped in such a moment, it would keep every other client
// of the display waiting for good, this process's looks and the program's
// connection too. So once
// it has stopped, the server must answer; when it does not, the window
// manager goes on and is stopped again. The server is asked twice: requests
// the window manager sent just before it stopped can be served after the
// first answer.
bool VirtualDisplay::holdWindowManager(bool held) const
{
    // With no window manager (none was asked for, or it failed to spawn), both holding and
    // releasing report false.
    if (mWindowManagerPid <= 0)
        return false;
    if (!held) {
        ::kill(mWindowManagerPid, SIGCONT);
        return true;
    }
    // Up to ten rounds are made; in each, openbox must reach state T within 10 seconds and the
    // server must answer two round trips within 2 seconds each.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ::kill(mWindowManagerPid, SIGSTOP);
        if (!machinetest::waitUntil([&] { return isStopped(mWindowManagerPid); }, 10s))
            return false;
        bool answered = true;
        for (int ask = 0; ask < 2 && answered; ++ask) {
            // The round trip runs on its own thread so that waiting for it can time out; a future
            // from std::async blocks in its destructor until the task ends, and answer.wait below
            // relies on that.
            auto answer = std::async(std::launch::async, [this] { mDesktop->roundTrip(); });
            answered = answer.wait_for(2s) == std::future_status::ready;
            if (!answered) {
                ::kill(mWindowManagerPid, SIGCONT);
                answer.wait(); // the grab ends, the server answers
            }
        }
        if (answered)
            return true;
    }
    return false;
}

juce::Image VirtualDisplay::screenshot() const { return mDesktop->screenshot(); }

void VirtualDisplay::click(int x, int y) const { mDesktop->click({ x, y }); }

bool VirtualDisplay::drag(juce::Point<int> from, juce::Point<int> to, const std::function<bool()>& arrived) const
{
    mDesktop->pressButton(from);
    mDesktop->movePointer((from + to) / 2); // through the middle, as a hand moves
    mDesktop->movePointer(to);
    // The button is released whether or not `arrived` held within 20 seconds, so the pointer is
    // never left pressed.
    const bool there = machinetest::waitUntil(arrived, 20s);
    mDesktop->releaseButton();
    return there;
}

std::optional<XDesktop::WindowId> VirtualDisplay::shownWindow(const std::string& title) const
{
    // "First" follows the order windowsTitled returns.
    for (XDesktop::WindowId window : mDesktop->windowsTitled(title))
        if (mDesktop->isShown(window) && mDesktop->isTranslucent(window))
            return window;
    return std::nullopt;
}

bool VirtualDisplay::isFocused(const std::string& title) const
{
    const auto active = mDesktop->activeWindow();
    if (!active)
        return false;
    const auto titled = mDesktop->windowsTitled(title);
    return std::find(titled.begin(), titled.end(), *active) != titled.end();
}

bool VirtualDisplay::focusWindow(const std::string& title) const
{
    // Both conditions are required, because the focused window may still be under another.
    const auto focusedOnTop = [&] { return isFocused(title) && isFrontmost(title); };
    if (focusedOnTop())
        return true;
    const auto window = shownWindow(title);
    const auto bounds = window ? mDesktop->bounds(*window) : std::nullopt;
    const auto frame = window ? mDesktop->frame(*window) : std::nullopt;
    if (!bounds || !frame)
        return false;
    // The middle of the title bar, left of its buttons.
    const juce::Point<int> titleBar(bounds->getX() + bounds->getWidth() / 3, bounds->getY() - frame->top / 2);
    mDesktop->click(titleBar);
    if (machinetest::waitUntil(focusedOnTop, 20s))
        return true;
    // On failure, where the click went and the stacking order are printed for diagnosis.
    std::fprintf(stderr, "clicked at %s; the windows, top first:\n%s", titleBar.toString().toRawUTF8(),
                 mDesktop->describeStacking().c_str());
    return false;
}

std::optional<juce::Rectangle<int>> VirtualDisplay::windowBounds(const std::string& title) const
{
    const auto window = shownWindow(title);
    return window ? mDesktop->bounds(*window) : std::nullopt;
}

std::vector<juce::Rectangle<int>> VirtualDisplay::visibleWindows(const std::string& title) const
{
    std::vector<juce::Rectangle<int>> found;
    for (XDesktop::WindowId window : mDesktop->windowsTitled(title))
        if (mDesktop->isShown(window) && mDesktop->isTranslucent(window))
            if (const auto bounds = mDesktop->bounds(window))
                found.push_back(*bounds);
    return found;
}

std::optional<XDesktop::Frame> VirtualDisplay::frameOf(const std::string& title) const
{
    const auto window = shownWindow(title);
    return window ? mDesktop->frame(*window) : std::nullopt;
}

std::optional<juce::Rectangle<int>> VirtualDisplay::closeButtonOf(const std::string& title) const
{
    const auto window = shownWindow(title);
    if (!window)
        return std::nullopt;
    // The last entry of the list is taken as the close button.
    const auto buttons = mDesktop->titleBarButtons(*window);
    if (buttons.empty())
        return std::nullopt;
    return buttons.back();
}

bool VirtualDisplay::isFrontmost(const std::string& title) const
{
    const auto window = shownWindow(title);
    return window && mDesktop->isFrontmost(*window);
}

bool VirtualDisplay::isKeptAbove(const std::string& title) const
{
    const auto window = shownWindow(title);
    return window && mDesktop->hasState(*window, "_NET_WM_STATE_ABOVE");
}

// ---- StatusApp

StatusApp::StatusApp(const machinetest::TestMachine& machine, const VirtualDisplay& display, const juce::File& home,
                     bool withStandardError)
{
    const std::string homePath = home.getFullPathName().toStdString();
    // The user's runtime folder is theirs alone (mode 0700); one per home
    // keeps the test's instances from any other's.
    const juce::File runtime = home.getChildFile(".runtime");
    ::mkdir(runtime.getFullPathName().toRawUTF8(), 0700);
    ::chmod(runtime.getFullPathName().toRawUTF8(), 0700);
    mProcess = std::make_unique<machinetest::Process>(
        std::vector<std::string> { VQX_STATUS_PROGRAM },
        std::vector<std::string> { "DISPLAY=" + display.name(), "HOME=" + homePath,
                                   "VQX_MACHINE_SOCKET=" + machine.socketPath(), "VQX_TEST_PASSWD_HOME=" + homePath,
                                   "XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString(),
                                   std::string("LD_PRELOAD=") + VQX_PASSWD_HOME_SHIM,
                                   // The shim comes first; the sanitizers' runtime need not.
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0" },
        withStandardError);
}

StatusApp::~StatusApp()
{
    // Quitting here keeps the program from outliving the test object.
    if (mProcess)
        quit();
}

std::optional<int> StatusApp::quit()
{
    // The exit status is whatever Process::wait returns after SIGINT.
    mProcess->signal(SIGINT);
    return mProcess->wait();
}

juce::File settingsFileIn(const juce::File& home)
{
    return home.getChildFile(".config/VQXStatus/VQX Status.settings");
}

juce::File preferencesFileIn(const juce::File& home)
{
    return home.getChildFile("Library/Application Support/Tarvo VQX/VQX_preferences.xml");
}

bool writeSettingsIn(const juce::File& home, const char* version, const char* windowState, const char* alwaysOnTop)
{
    const juce::File settings = settingsFileIn(home);
    // Parent folders are created first, since a fresh home has no .config folder.
    return settings.getParentDirectory().createDirectory()
        && settings.replaceWithText(juce::String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n")
                                    + "<VALUE name=\"version\" val=\"" + version + "\"/>\n"
                                    + "<VALUE name=\"windowstate\" val=\"" + windowState + "\"/>\n"
                                    + "<VALUE name=\"alwaysOnTop\" val=\"" + alwaysOnTop + "\"/>\n"
                                    + "</PROPERTIES>\n");
}

std::string settingIn(const juce::File& home, const char* key)
{
    const auto xml = juce::parseXML(settingsFileIn(home));
    // A missing or unparsable file gives "<absent>", the same as a missing key.
    if (xml != nullptr)
        for (auto* entry : xml->getChildIterator())
            if (entry->getStringAttribute("name") == key)
                return entry->getStringAttribute("val").toStdString();
    return "<absent>";
}

// ---- colours

bool isRedLamp(juce::Colour c) { return c.getRed() > 150 && c.getRed() > 2 * c.getGreen() && c.getRed() > 2 * c.getBlue(); }

bool isGreenLamp(juce::Colour c)
{
    // Green needs only to exceed blue, not double it.
    return c.getGreen() > 150 && c.getGreen() > 2 * c.getRed() && c.getGreen() > c.getBlue();
}

bool isDark(juce::Colour c) { return c.getRed() < 130 && c.getGreen() < 130 && c.getBlue() < 130; }

static int countPixels(const juce::Image& image, juce::Rectangle<int> area, bool (*test)(juce::Colour))
{
    int count = 0;
    // Only the part of the area inside the image is scanned; an area entirely outside counts 0.
    const auto clipped = area.getIntersection(image.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            count += test(image.getPixelAt(x, y)) ? 1 : 0;
    return count;
}

int whitePixels(const juce::Image& image, juce::Rectangle<int> area)
{
    // These lambdas capture nothing, so they convert to the plain function pointer countPixels
    // takes.
    return countPixels(image, area, [](juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; });
}

int redPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    return countPixels(image, area, [](juce::Colour c) { return c.getRed() > 180 && c.getGreen() < 90 && c.getBlue() < 90; });
}

int changedPixels(const juce::Image& before, const juce::Image& after, juce::Rectangle<int> area, int threshold)
{
    int count = 0;
    // Clipping to both images means screenshots of different sizes are compared only where they
    // overlap.
    const auto clipped = area.getIntersection(before.getBounds()).getIntersection(after.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x) {
            const juce::Colour a = before.getPixelAt(x, y), b = after.getPixelAt(x, y);
            // For example, (100, 100, 100) against (120, 110, 100) differs by 30, which is not
            // over the default 48.
            const int difference = std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen())
                + std::abs(a.getBlue() - b.getBlue());
            count += difference > threshold ? 1 : 0;
        }
    return count;
}

juce::Image waitForScreen(const VirtualDisplay& display, const std::function<bool(const juce::Image&)>& condition,
                          std::chrono::milliseconds timeout)
{
    // found stays a default, invalid image when the timeout passes.
    juce::Image found;
    machinetest::waitUntil(
        [&] {
            juce::Image shot = display.screenshot();
            // An invalid screenshot counts as the condition not holding yet.
            if (!shot.isValid() || !condition(shot))
                return false;
            found = shot;
            return true;
        },
        timeout);
    return found;
}

} // namespace apptest
