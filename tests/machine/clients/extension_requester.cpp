// Submits one system-extension request, as the status application does, and
// prints each delegate callback as it arrives on the main run loop.
//
// usage: extension_requester properties|activate|deactivate IDENTIFIER [APP_BUNDLE] [replace|cancel]
//   The last word is the answer to a replacement question (default: replace).
#include <VQXMachine/SystemExtensionRequests.h>

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

// Submits one system-extension request of the kind named by the first argument and prints each
// delegate callback as one line on standard output. Each line is tagged with whether it ran on the
// thread that entered main. main records that thread in gMainThread before anything else, so
// onMain can compare against it from any callback. It then hands a Printer, which carries the
// replacement answer from the command line, to submitExtensionRequest and runs the main run loop
// until that returns.
pthread_t gMainThread;

// Yields 1 on the thread main recorded and 0 on any other; every printed line carries it as main=.
int onMain() { return pthread_equal(pthread_self(), gMainThread) != 0; }

class Printer : public vqxmachine::ExtensionRequestDelegate {
public:
    explicit Printer(vqxmachine::ReplacementAction answer) : mAnswer(answer) {}

    // Prints both versions, then answers with the action fixed at construction; the flush writes
    // the line out before the answer is returned, even when stdout is a pipe.
    vqxmachine::ReplacementAction actionForReplacingExtension(const vqxmachine::ExtensionProperties& existing,
                                                              const vqxmachine::ExtensionProperties& replacement) override
    {
        std::printf("replace existing=%s(%s) offered=%s(%s) main=%d\n", existing.bundleShortVersion.c_str(),
                    existing.bundleVersion.c_str(), replacement.bundleShortVersion.c_str(),
                    replacement.bundleVersion.c_str(), onMain());
        std::fflush(stdout);
        return mAnswer;
    }
    void requestNeedsUserApproval() override
    {
        std::printf("needs approval main=%d\n", onMain());
        std::fflush(stdout);
    }
    void requestDidFinishWithResult(int64_t result) override
    {
        std::printf("finished %lld main=%d\n", static_cast<long long>(result), onMain());
    }
    void requestDidFailWithError(int64_t code, const std::string& description) override
    {
        std::printf("failed %lld main=%d %s\n", static_cast<long long>(code), onMain(), description.c_str());
    }
    void requestFoundProperties(const std::vector<vqxmachine::ExtensionProperties>& found) override
    {
        std::printf("found %zu main=%d\n", found.size(), onMain());
        for (const auto& e : found)
            std::printf("extension %s %s(%s) enabled=%d\n", e.bundleIdentifier.c_str(), e.bundleShortVersion.c_str(),
                        e.bundleVersion.c_str(), e.isEnabled ? 1 : 0);
    }

private:
    vqxmachine::ReplacementAction mAnswer;
};

} // namespace

int main(int argc, char** argv)
{
    // Recorded before the request exists, so every callback's main= compares against this thread.
    gMainThread = pthread_self();
    if (argc < 3)
        return 2;
    std::string verb = argv[1];
    // Any verb other than activate or deactivate, misspellings included, falls back to a
    // properties query; for example "activat" asks for properties.
    vqxmachine::RequestKind kind = verb == "activate" ? vqxmachine::RequestKind::Activation
        : verb == "deactivate"                        ? vqxmachine::RequestKind::Deactivation
                                                      : vqxmachine::RequestKind::Properties;
    // With no third argument, an empty bundle string is passed on.
    std::string bundle = argc > 3 ? argv[3] : "";
    // Only the exact word cancel chooses Cancel; any other fourth word, or none, gives Replace.
    auto answer = argc > 4 && !std::strcmp(argv[4], "cancel") ? vqxmachine::ReplacementAction::Cancel
                                                              : vqxmachine::ReplacementAction::Replace;
    // The delegate is handed over as a shared_ptr created here, and main keeps no reference of its
    // own.
    IOReturn submitted = vqxmachine::submitExtensionRequest(kind, argv[2], bundle, std::make_shared<Printer>(answer));
    if (submitted != kIOReturnSuccess) {
        // A failed submission prints the status in hex and exits 3 without entering the run loop,
        // so no callback line appears.
        std::printf("submit 0x%08x\n", submitted);
        return 3;
    }
    // Returns once the request has ended: its source is then the loop's last.
    CFRunLoopRun();
    return 0;
}
