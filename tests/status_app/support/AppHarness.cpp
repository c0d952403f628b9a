#include "AppHarness.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace apptest {

// ---- VirtualDisplay

VirtualDisplay::VirtualDisplay()
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return;
    // Xvfb picks a free display number and writes it to descriptor 3.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = { "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr };
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0)
        mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    FILE* in = ::fdopen(pipeFds[0], "r");
    int number = -1;
    if (in != nullptr && std::fscanf(in, "%d", &number) == 1)
        mNumber = number;
    if (in != nullptr)
        std::fclose(in);
}

VirtualDisplay::~VirtualDisplay()
{
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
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
    while (auto line = process.readLine(20s))
        output += *line + "\n";
    const auto status = process.wait();
    return { status.value_or(-1), output };
}

juce::Image VirtualDisplay::screenshot() const
{
    const juce::File file = juce::File::createTempFile(".png");
    run({ "import", "-window", "root", file.getFullPathName().toStdString() });
    juce::Image image = juce::ImageFileFormat::loadFrom(file);
    file.deleteFile();
    return image;
}

void VirtualDisplay::click(int x, int y) const
{
    // Paced as a hand is: the program sees the pointer arrive, then the
    // button go down and up.
    run({ "xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "mousedown", "1", "sleep", "0.05",
          "mouseup", "1" });
}

void VirtualDisplay::drag(juce::Point<int> from, juce::Point<int> to) const
{
    const juce::Point<int> halfway = (from + to) / 2;
    run({ "xdotool", "mousemove", std::to_string(from.x), std::to_string(from.y), "sleep", "0.1", "mousedown", "1",
          "sleep", "0.1", "mousemove", std::to_string(halfway.x), std::to_string(halfway.y), "sleep", "0.1", "mousemove",
          std::to_string(to.x), std::to_string(to.y), "sleep", "0.1", "mouseup", "1" });
}

void VirtualDisplay::focusWindow(const std::string& title) const
{
    run({ "xdotool", "search", "--name", "^" + title + "$", "windowfocus", "--sync" });
}

// The bounds of the windows that `xdotool search` finds with these options.
static std::vector<juce::Rectangle<int>> findWindows(const VirtualDisplay& display, std::vector<std::string> search)
{
    std::vector<juce::Rectangle<int>> found;
    search.insert(search.begin(), { "xdotool", "search" });
    const auto [status, ids] = display.run(search);
    if (status != 0)
        return found;
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
        const auto [geometryStatus, geometry] = display.run({ "xdotool", "getwindowgeometry", "--shell", id });
        int x = 0, y = 0, width = 0, height = 0;
        if (geometryStatus == 0
            && std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &width, &height) == 4)
            found.emplace_back(x, y, width, height);
    }
    return found;
}

std::optional<juce::Rectangle<int>> VirtualDisplay::windowBounds(const std::string& title) const
{
    const auto found = findWindows(*this, { "--name", "^" + title + "$" });
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::vector<juce::Rectangle<int>> VirtualDisplay::visibleWindows(const std::string& title) const
{
    return findWindows(*this, { "--onlyvisible", "--name", "^" + title + "$" });
}

// ---- StatusApp

StatusApp::StatusApp(const machinetest::TestMachine& machine, const VirtualDisplay& display, const juce::File& home,
                     bool withStandardError)
{
    const std::string homePath = home.getFullPathName().toStdString();
    mProcess = std::make_unique<machinetest::Process>(
        std::vector<std::string> { VQX_STATUS_PROGRAM },
        std::vector<std::string> { "DISPLAY=" + display.name(), "HOME=" + homePath,
                                   "VQX_MACHINE_SOCKET=" + machine.socketPath(), "VQX_TEST_PASSWD_HOME=" + homePath,
                                   std::string("LD_PRELOAD=") + VQX_PASSWD_HOME_SHIM,
                                   // The shim comes first; the sanitizers' runtime need not.
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0" },
        withStandardError);
}

StatusApp::~StatusApp()
{
    if (mProcess)
        quit();
}

std::optional<int> StatusApp::quit()
{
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

// ---- colours

bool isRedLamp(juce::Colour c) { return c.getRed() > 150 && c.getRed() > 2 * c.getGreen() && c.getRed() > 2 * c.getBlue(); }

bool isGreenLamp(juce::Colour c)
{
    return c.getGreen() > 150 && c.getGreen() > 2 * c.getRed() && c.getGreen() > c.getBlue();
}

bool isDark(juce::Colour c) { return c.getRed() < 130 && c.getGreen() < 130 && c.getBlue() < 130; }

static int countPixels(const juce::Image& image, juce::Rectangle<int> area, bool (*test)(juce::Colour))
{
    int count = 0;
    const auto clipped = area.getIntersection(image.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            count += test(image.getPixelAt(x, y)) ? 1 : 0;
    return count;
}

int whitePixels(const juce::Image& image, juce::Rectangle<int> area)
{
    return countPixels(image, area, [](juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; });
}

int redPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    return countPixels(image, area, [](juce::Colour c) { return c.getRed() > 180 && c.getGreen() < 90 && c.getBlue() < 90; });
}

juce::Image waitForScreen(const VirtualDisplay& display, const std::function<bool(const juce::Image&)>& condition,
                          std::chrono::milliseconds timeout)
{
    juce::Image found;
    machinetest::waitUntil(
        [&] {
            juce::Image shot = display.screenshot();
            if (!shot.isValid() || !condition(shot))
                return false;
            found = shot;
            return true;
        },
        timeout);
    return found;
}

} // namespace apptest
