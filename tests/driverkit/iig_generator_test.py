"""The interface generator refuses what it does not support, naming the line,
and writes nothing then; a file it accepts gives a header and a source."""

import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location("iig", os.environ["VQX_IIG_GENERATOR"])
iig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(iig)

HEAD = "#include <DriverKit/IOService.iig>\n"


def service(body):
    return HEAD + "class Sample: public IOService\n{\npublic:\n" + body + "};\n"


# (what, file contents, line of the error, words the message must hold)
REFUSED = [
    ("a data member", service("    int count;\n"), 5, "ivars"),
    ("a method body", service("    bool init() override { return true; }\n"), 5, ".cpp"),
    ("a constructor", service("    Sample() LOCALONLY;\n"), 5, "init()"),
    ("an unknown override", service("    virtual kern_return_t Open(IOService* p) override;\n"), 5,
     "overrides nothing"),
    ("a new message", service("    kern_return_t Reset(uint32_t how);\n"), 5, "LOCALONLY"),
    ("LOCAL on a new method", service("    kern_return_t Reset(uint32_t how) LOCAL;\n"), 5, "LOCALONLY"),
    ("an action returning a value",
     service("    kern_return_t Tick(OSAction* a, uint64_t t) TYPE(IOTimerDispatchSource::TimerOccurred);\n"), 5,
     "returns void"),
    ("a TYPE without a method", service("    void Tick(OSAction* a, uint64_t t) TYPE(IOTimerDispatchSource);\n"),
     5, "TYPE needs"),
    ("an unnamed message parameter", service("    kern_return_t Start(IOService*) override;\n"), 5,
     "a type and a name"),
    ("a parameter named like the dispatch code", service("    kern_return_t Start(IOService* self) override;\n"),
     5, "reserved"),
    ("a message declared twice",
     service("    kern_return_t Stop(IOService* p) override;\n    kern_return_t Stop(IOService* q) override;\n"), 6,
     "twice"),
    ("a missing semicolon", service("    void Tick() LOCALONLY\n"), 5, "without ';'"),
    ("an unknown annotation", service("    void Tick() LOCALONLY QUEUENAME(Other);\n"), 5, "QUEUENAME"),
    ("an unsupported directive", "#warning no\n" + service(""), 1, "unsupported directive"),
    ("code at file level", HEAD + "int counter;\n", 2, "file level"),
    ("a private base", HEAD + "class Sample: private IOService\n{\n};\n", 2, "public"),
    ("no class at all", HEAD, 1, "no class"),
    ("an undeclared ivars type", service("    Sample_IVars* GetIVars() const LOCALONLY;\n"), 5,
     "'Sample_IVars' is not declared"),
    ("an ivars type declared only after its use",
     service("    void adopt(Sample_IVars* state) LOCALONLY;\n") + "struct Sample_IVars;\n", 5,
     "'Sample_IVars' is not declared"),
]


def run_generator(folder, contents):
    source = os.path.join(folder, "Sample.iig")
    with open(source, "w", encoding="utf-8") as f:
        f.write(contents)
    header = os.path.join(folder, "out", "Sample.h")
    output = os.path.join(folder, "out", "Sample.iig.cpp")
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        code = iig.main(["--header", header, "--source", output, source])
    return code, errors.getvalue(), header, output


class IigGeneratorTest(unittest.TestCase):
    def test_refuses_what_it_does_not_support(self):
        for what, contents, line, words in REFUSED:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                code, errors, header, output = run_generator(folder, contents)
                self.assertEqual(code, 1, errors)
                self.assertIn(f"Sample.iig:{line}: error:", errors)
                self.assertIn(words, errors)
                self.assertFalse(os.path.exists(header) or os.path.exists(output))

    def test_accepted_file_keeps_plain_methods_and_comments_out(self):
        contents = (HEAD + "#include <DriverKit/IOTimerDispatchSource.iig>\n"
                    "class VQX_Other;  // forward\n"
                    "struct Sample_IVars;\n"
                    "class Sample: public IOService\n{\npublic:\n"
                    "    Sample_IVars* GetIVars() const LOCALONLY;\n"
                    "    /* a comment with override; inside */\n"
                    "    virtual kern_return_t Start(IOService* provider) override;\n"
                    "    void Tick(OSAction* action, uint64_t time) TYPE(IOTimerDispatchSource::TimerOccurred);\n"
                    "    IOReturn run(IOReturn (^worker)(void)) const LOCALONLY;\n"
                    "private:\n"
                    "    static int helper(int a, int b) LOCALONLY;\n"
                    "};\n")
        with tempfile.TemporaryDirectory() as folder:
            code, errors, header, output = run_generator(folder, contents)
            self.assertEqual(code, 0, errors)
            with open(header, encoding="utf-8") as f:
                text = f.read()
            for expected in ("#include <DriverKit/IOService.h>", "#include <DriverKit/IOTimerDispatchSource.h>",
                             "class VQX_Other;", "struct Sample_IVars;", "Sample_IVars* GetIVars() const;", "kern_return_t Start_Impl(IOService* provider);",
                             "void Tick_Impl(OSAction* action, uint64_t time);",
                             "kern_return_t CreateActionTick(size_t referenceSize, OSAction** action);",
                             "IOReturn run(IOReturn (^worker)(void)) const;", "private:\n    static int helper(int a, int b);",
                             "#define Sample_Start_Params IOService* provider", "Sample_IVars* ivars = nullptr;"):
                self.assertIn(expected, text)
            self.assertNotIn("comment", text)
            self.assertNotIn("LOCALONLY", text)
            self.assertTrue(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
