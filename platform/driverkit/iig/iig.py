#!/usr/bin/env python3
"""The stand-in's interface generator.

Reads one .iig file (a DriverKit class declaration) and writes the header and
the source that the DriverKit stand-in needs for the class: the class
declaration with its _Impl methods, message dispatch, action factories,
registration by name and the ivars pointer. Only the subset of the interface
language that drivers here use is accepted; anything else is an error with the
file and line.

    iig.py --header OUT.h --source OUT.cpp INPUT.iig
"""

import argparse
import os
import re
import sys

# Framework messages a class may override, by method name: the class that
# declares them. The stand-in names their ids <Owner>_<Method>_ID and their
# argument records <Owner>_<Method>_Args.
FRAMEWORK_MESSAGES = {
    "Start": "IOService",
    "Stop": "IOService",
    "SetPowerState": "IOService",
    "NewUserClient": "IOService",
    "CopyClientMemoryForType": "IOUserClient",
}

# Framework virtuals that are not messages (plain C++ overrides).
FRAMEWORK_PLAIN_VIRTUALS = {"init", "free", "ExternalMethod"}

ACCESS = {"public", "protected", "private"}


class IigError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line


class Token:
    __slots__ = ("text", "line", "start", "end")

    def __init__(self, text, line, start, end):
        self.text = text
        self.line = line
        self.start = start
        self.end = end

    def __repr__(self):
        return f"Token({self.text!r}, line {self.line})"


def strip_comments(text):
    """Blanks comments out, keeping line breaks (for line numbers) and strings."""

    def blank(match):
        if match.group(1):
            return match.group(1)
        return re.sub(r"[^\n]", " ", match.group(0))

    return re.sub(r'("(?:\\.|[^"\\\n])*")|//[^\n]*|/\*.*?\*/', blank, text, flags=re.S)


TOKEN_RE = re.compile(r"[A-Za-z_]\w*|0[xX][0-9a-fA-F]+|\d+|::|->|\S")


def tokenize(text):
    """Splits the file into directive lines and tokens. Returns a list whose
    items are ("directive", line number, text) or ("tokens", [Token])."""
    items = []
    offset = 0
    for number, line in enumerate(text.splitlines(keepends=True), start=1):
        stripped = line.strip()
        if stripped.startswith("#"):
            items.append(("directive", number, stripped))
        else:
            tokens = [
                Token(m.group(0), number, offset + m.start(), offset + m.end())
                for m in TOKEN_RE.finditer(line)
            ]
            if tokens:
                if items and items[-1][0] == "tokens":
                    items[-1][1].extend(tokens)
                else:
                    items.append(("tokens", tokens))
        offset += len(line)
    return items


def source_text(text, tokens):
    """The original text of a run of tokens, with runs of spaces collapsed."""
    if not tokens:
        return ""
    return re.sub(r"\s+", " ", text[tokens[0].start : tokens[-1].end]).strip()


def split_top_level(tokens, separator):
    """Splits at `separator` outside parentheses, brackets and braces."""
    parts, current, depth = [], [], 0
    for token in tokens:
        if token.text in "([{":
            depth += 1
        elif token.text in ")]}":
            depth -= 1
        if token.text == separator and depth == 0:
            parts.append(current)
            current = []
        else:
            current.append(token)
    parts.append(current)
    return parts


def matching(tokens, index):
    """Index of the bracket closing the one at `index`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    opening, closing = tokens[index].text, pairs[tokens[index].text]
    depth = 0
    for i in range(index, len(tokens)):
        if tokens[i].text == opening:
            depth += 1
        elif tokens[i].text == closing:
            depth -= 1
            if depth == 0:
                return i
    raise IigError(tokens[index].line, f"'{opening}' is never closed")


class Parameter:
    def __init__(self, text, name):
        self.text = text
        self.name = name


class Method:
    """One member function declared in the class body."""

    def __init__(self, access, line):
        self.access = access
        self.line = line
        self.kind = None  # "plain", "message" or "action"
        self.declaration = ""  # for plain methods: the C++ declaration
        self.return_type = ""
        self.name = ""
        self.parameters = []
        self.owner = None  # message: the framework class declaring it
        self.action_type = None  # action: ("IOTimerDispatchSource", "TimerOccurred")


class ClassDecl:
    def __init__(self, name, base, line):
        self.name = name
        self.base = base
        self.line = line
        self.methods = []


def parse_parameters(text, tokens, line):
    if not tokens or (len(tokens) == 1 and tokens[0].text == "void"):
        return []
    parameters = []
    for part in split_top_level(tokens, ","):
        if not part:
            raise IigError(line, "empty parameter")
        if any(t.text == "=" for t in part):
            raise IigError(part[0].line, "default arguments are not supported on messages")
        names = [t for t in part if re.fullmatch(r"[A-Za-z_]\w*", t.text)]
        if len(names) < 2 or part[-1] is not names[-1]:
            raise IigError(part[0].line, f"parameter '{source_text(text, part)}' needs a type and a name")
        if part[-1].text in ("self", "rpc"):
            raise IigError(part[0].line, f"parameter name '{part[-1].text}' is reserved for the dispatch code")
        parameters.append(Parameter(source_text(text, part), part[-1].text))
    return parameters


def parse_member(text, tokens, access, class_name):
    line = tokens[0].line
    if any(t.text == "{" for t in tokens):
        raise IigError(line, "method bodies belong in the .cpp file")
    open_index = next((i for i, t in enumerate(tokens) if t.text == "("), None)
    if open_index is None:
        raise IigError(line, "data members are not allowed: keep the state in the class's ivars structure")
    if open_index == 0 or not re.fullmatch(r"[A-Za-z_]\w*", tokens[open_index - 1].text):
        raise IigError(line, "expected a method name before '('")
    name = tokens[open_index - 1].text
    if name == class_name or (open_index >= 2 and tokens[open_index - 2].text == "~"):
        raise IigError(line, "constructors and destructors are not declared: use init() and free()")
    close_index = matching(tokens, open_index)

    leading = tokens[: open_index - 1]
    specifiers = [t.text for t in leading if t.text in ("virtual", "static")]
    return_tokens = [t for t in leading if t.text not in ("virtual", "static")]
    if not return_tokens:
        raise IigError(line, f"'{name}' has no return type")

    # What follows the parameter list: qualifiers and annotations.
    trailing = tokens[close_index + 1 :]
    annotations = set()
    action_type = None
    i = 0
    qualifiers = []
    while i < len(trailing):
        word = trailing[i].text
        if word == "TYPE":
            if i + 1 >= len(trailing) or trailing[i + 1].text != "(":
                raise IigError(trailing[i].line, "TYPE needs (Class::Method)")
            end = matching(trailing, i + 1)
            inner = [t.text for t in trailing[i + 2 : end]]
            if len(inner) != 3 or inner[1] != "::":
                raise IigError(trailing[i].line, "TYPE needs (Class::Method)")
            action_type = (inner[0], inner[2])
            i = end + 1
            continue
        if word in ("LOCALONLY", "LOCAL", "override"):
            annotations.add(word)
        elif word in ("const", "final"):
            qualifiers.append(word)
        else:
            raise IigError(trailing[i].line, f"unexpected '{word}' after the parameters of '{name}'")
        i += 1

    method = Method(access, line)
    method.name = name
    method.return_type = source_text(text, return_tokens)
    params_tokens = tokens[open_index + 1 : close_index]

    if action_type:
        if annotations & {"LOCALONLY", "override"}:
            raise IigError(line, f"'{name}': a TYPE method is a new action target, neither LOCALONLY nor an override")
        if method.return_type != "void":
            raise IigError(line, f"'{name}': an action target returns void")
        if "static" in specifiers or qualifiers:
            raise IigError(line, f"'{name}': an action target is a plain member (not static, not const)")
        method.kind = "action"
        method.action_type = action_type
        method.parameters = parse_parameters(text, params_tokens, line)
        return method

    if "LOCALONLY" in annotations:
        if "LOCAL" in annotations:
            raise IigError(line, f"'{name}' is marked both LOCAL and LOCALONLY")
        method.kind = "plain"
        method.declaration = _join_without(text, tokens, "LOCALONLY")
        return method

    if "override" in annotations and name in FRAMEWORK_PLAIN_VIRTUALS:
        method.kind = "plain"
        method.declaration = _join_without(text, tokens, "LOCAL")
        return method

    if "override" in annotations and name in FRAMEWORK_MESSAGES:
        if "static" in specifiers or qualifiers:
            raise IigError(line, f"'{name}': a message override is a plain member (not static, not const)")
        method.kind = "message"
        method.owner = FRAMEWORK_MESSAGES[name]
        method.parameters = parse_parameters(text, params_tokens, line)
        return method

    if "override" in annotations:
        raise IigError(line, f"'{name}' overrides nothing this generator knows "
                             f"(messages: {', '.join(sorted(FRAMEWORK_MESSAGES))}; "
                             f"plain virtuals: {', '.join(sorted(FRAMEWORK_PLAIN_VIRTUALS))})")
    raise IigError(line, f"'{name}': new messages are not supported; mark a method that is not a message LOCALONLY")


def _join_without(text, tokens, word):
    """The declaration's text without the annotation `word`."""
    pieces = []
    run = []
    for token in tokens:
        if token.text == word:
            if run:
                pieces.append(source_text(text, run))
            run = []
        else:
            run.append(token)
    if run:
        pieces.append(source_text(text, run))
    return " ".join(pieces)


def parse_class(text, tokens):
    """tokens: 'class' Name ':' 'public' Base '{' ... '}' (without the final ';')."""
    line = tokens[0].line
    if len(tokens) < 6 or tokens[2].text != ":" or tokens[5].text != "{":
        raise IigError(line, "expected 'class Name : public Base { ... };'")
    if tokens[3].text != "public":
        raise IigError(tokens[3].line, "the base class must be public")
    name, base = tokens[1].text, tokens[4].text
    close = matching(tokens, 5)
    if close != len(tokens) - 1:
        raise IigError(tokens[close].line, f"unexpected text after the body of '{name}'")
    decl = ClassDecl(name, base, line)
    body = tokens[6:close]
    access = "private"
    i = 0
    while i < len(body):
        if body[i].text in ACCESS and i + 1 < len(body) and body[i + 1].text == ":":
            access = body[i].text
            i += 2
            continue
        end = i
        depth = 0
        while end < len(body) and not (body[end].text == ";" and depth == 0):
            if body[end].text == "{" and depth == 0:
                raise IigError(body[end].line, "method bodies belong in the .cpp file")
            if body[end].text in "([{":
                depth += 1
            elif body[end].text in ")]}":
                depth -= 1
            end += 1
        if end == len(body):
            raise IigError(body[i].line, "declaration without ';'")
        if end > i:
            decl.methods.append(parse_member(text, body[i:end], access, name))
        i = end + 1
    seen = set()
    for method in decl.methods:
        if method.kind != "plain":
            if method.name in seen:
                raise IigError(method.line, f"'{method.name}' is declared twice")
            seen.add(method.name)
    return decl


IVARS_NAME_RE = re.compile(r"[A-Za-z_]\w*_IVars")


def check_ivars_declared(tokens, declared):
    """An ivars type used in a class must be declared before it in the file
    (`struct Name_IVars;`): the platform's generator parses the file as C++
    and sees no other declaration of it."""
    for token in tokens:
        if IVARS_NAME_RE.fullmatch(token.text) and token.text not in declared:
            raise IigError(token.line, f"'{token.text}' is not declared: add 'struct {token.text};' "
                                       f"before its first use")


def parse(text):
    """The file's top-level items in order: ("directive", text),
    ("declaration", text) or ("class", ClassDecl)."""
    stripped = strip_comments(text)
    result = []
    pending = []
    declared = set()  # names of the forward declarations so far
    for item in tokenize(stripped):
        if item[0] == "directive":
            if pending:
                raise IigError(item[1], "preprocessor directive inside a declaration")
            result.append(("directive", item[1], directive_text(item[1], item[2])))
            continue
        pending.extend(item[1])
        while True:
            end, depth = None, 0
            for i, token in enumerate(pending):
                if token.text in "([{":
                    depth += 1
                elif token.text in ")]}":
                    depth -= 1
                elif token.text == ";" and depth == 0:
                    end = i
                    break
            if end is None:
                break
            statement, pending = pending[:end], pending[end + 1 :]
            if not statement:
                continue
            if statement[0].text in ("class", "struct") and len(statement) == 2:
                result.append(("declaration", statement[0].line, source_text(stripped, statement) + ";"))
                declared.add(statement[1].text)
            elif statement[0].text == "class":
                check_ivars_declared(statement, declared)
                result.append(("class", statement[0].line, parse_class(stripped, statement)))
            else:
                raise IigError(statement[0].line,
                               "only #include lines, forward declarations and classes are allowed at file level")
    if pending:
        raise IigError(pending[0].line, "declaration without ';'")
    if not any(kind == "class" for kind, _, _ in result):
        raise IigError(1, "no class declared")
    return result


def directive_text(line, directive):
    """The directive as it goes into the header: includes of .iig files become .h."""
    match = re.fullmatch(r"#\s*(\w+)(.*)", directive)
    keyword = match.group(1) if match else ""
    if keyword == "include":
        return re.sub(r"\.iig([>\"])", r".h\1", directive)
    if keyword in ("ifndef", "ifdef", "if", "else", "elif", "endif", "define", "pragma"):
        return directive
    raise IigError(line, f"unsupported directive '{directive}'")


def stable_id(text):
    """A 64-bit FNV-1a hash: the same id for the same name in every build."""
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value ^= byte
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def message_id(decl, method):
    if method.kind == "message":
        return f"{method.owner}_{method.name}_ID"
    return f"{decl.name}_{method.name}_ID"


def record_name(method):
    if method.kind == "message":
        return f"{method.owner}_{method.name}_Args"
    return f"{method.action_type[0]}_{method.action_type[1]}_Args"


def parameter_list(method):
    return ", ".join(p.text for p in method.parameters)


def emit_class_header(decl):
    out = []
    c = decl.name
    out.append(f"struct {c}_IVars;")
    out.append("")
    out.append(f"constexpr uint64_t {c}_Class_ID = 0x{stable_id(c):016X}ull;")
    for method in decl.methods:
        if method.kind == "action":
            out.append(f"constexpr uint64_t {c}_{method.name}_ID = 0x{stable_id(c + '::' + method.name):016X}ull;")
    out.append("")
    out.append("// The parameters that IMPL(Class, Method) gives a method body.")
    for method in decl.methods:
        if method.kind in ("message", "action"):
            out.append(f"#define {c}_{method.name}_Params {parameter_list(method)}")
    out.append("")
    out.append(f"class {c} : public {decl.base} {{")
    out.append("public:")
    out.append(f"    using super = {decl.base};")
    access = "public"
    for method in decl.methods:
        if method.access != access:
            out.append(f"{method.access}:")
            access = method.access
        if method.kind == "plain":
            out.append(f"    {method.declaration};")
        elif method.kind == "message":
            out.append(f"    {method.return_type} {method.name}_Impl({parameter_list(method)});")
        else:
            out.append(f"    {method.return_type} {method.name}_Impl({parameter_list(method)});")
            out.append(f"    kern_return_t CreateAction{method.name}(size_t referenceSize, OSAction** action);")
    out.append("")
    out.append("public:")
    out.append("    kern_return_t Dispatch(const IORPC rpc) override;")
    out.append("    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);")
    out.append("")
    out.append(f"    // Allocated by init(), typically with IONewZero({c}_IVars, 1).")
    out.append(f"    {c}_IVars* ivars = nullptr;")
    out.append("};")
    return out


def emit_header(items, input_name):
    out = [
        f"// Generated from {input_name} by the stand-in's interface generator. Do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "",
        "#include <DriverKit/OSAction.h>",
        "#include <DriverKit/OSObject.h>",
        "",
    ]
    for kind, line, value in items:
        if kind == "directive":
            if re.fullmatch(r"#\s*pragma\s+once", value):
                continue
            out.append(value)
        elif kind == "declaration":
            out.append(value)
        else:
            out.append("")
            out.extend(emit_class_header(value))
            out.append("")
    return "\n".join(out) + "\n"


def emit_dispatch_case(decl, method):
    names = ", ".join(p.name for p in method.parameters)
    out = [f"    case {message_id(decl, method)}: {{"]
    if method.parameters:
        out.append(f"        auto& [{names}] = *static_cast<{record_name(method)}*>(rpc.args);")
    else:
        out.append(f"        (void)rpc;")
    call = f"static_cast<{decl.name}*>(self)->{method.name}_Impl({names})"
    if method.kind == "action":
        out.append(f"        {call};")
        out.append("        return kIOReturnSuccess;")
    else:
        out.append(f"        return {call};")
    out.append("    }")
    return out


def emit_class_source(decl):
    c = decl.name
    out = [
        f"// {c} is made by name (IOUserClass) by the framework.",
        f"OSDefineMetaClassAndStructors({c}, {decl.base});",
        "",
        f"kern_return_t {c}::Dispatch(const IORPC rpc)",
        "{",
        "    return _Dispatch(this, rpc);",
        "}",
        "",
        f"kern_return_t {c}::_Dispatch(OSObject* self, const IORPC rpc)",
        "{",
        "    switch (rpc.msgid) {",
    ]
    for method in decl.methods:
        if method.kind in ("message", "action"):
            out.extend(emit_dispatch_case(decl, method))
    out += [
        "    default:",
        f"        return {decl.base}::_Dispatch(self, rpc);",
        "    }",
        "}",
    ]
    for method in decl.methods:
        if method.kind == "action":
            out += [
                "",
                f"kern_return_t {c}::CreateAction{method.name}(size_t referenceSize, OSAction** action)",
                "{",
                f"    return OSAction::CreateWithTypeName(this, {c}_Class_ID, {c}_{method.name}_ID, referenceSize,",
                f"                                        \"OSAction_{c}_{method.name}\", action);",
                "}",
            ]
    return out


def emit_source(items, input_name, header_name):
    out = [
        f"// Generated from {input_name} by the stand-in's interface generator. Do not edit.",
        f'#include "{header_name}"',
        "",
    ]
    for kind, _, value in items:
        if kind == "class":
            out.extend(emit_class_source(value))
            out.append("")
    return "\n".join(out)


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == content:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as output:
        output.write(content)


def main(argv):
    parser = argparse.ArgumentParser(description="Interface generator for the DriverKit stand-in.")
    parser.add_argument("--header", required=True, help="the header to write")
    parser.add_argument("--source", required=True, help="the source file to write")
    parser.add_argument("input", help="the .iig file")
    args = parser.parse_args(argv)

    with open(args.input, encoding="utf-8") as source:
        text = source.read()
    input_name = os.path.basename(args.input)
    try:
        items = parse(text)
    except IigError as error:
        print(f"{args.input}:{error.line}: error: {error}", file=sys.stderr)
        return 1
    write_if_changed(args.header, emit_header(items, input_name))
    write_if_changed(args.source, emit_source(items, input_name, os.path.basename(args.header)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
