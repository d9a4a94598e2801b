#!/usr/bin/env python3
"""Fails when a statement that awaits also builds a temporary GCC 12 destroys twice.

GCC 12 runs the destructor of a temporary aggregate twice when the temporary
is made in a full-expression that contains `co_await`: a lambda that copies
or moves its captures, or a braced struct without constructors whose members
have destructors (`Msg{text, 1}`). Shared pointers end up released twice,
strings and buffers freed twice. Binding the temporary to a named local in
the statement before is enough.

A lambda is found by its capture list. A braced temporary `Name{...}` can be
an aggregate or a class with a constructor, which no scan of the text can
tell apart, so every braced temporary in an awaiting statement is reported
unless its type is listed in BRACED_SAFE (classes with constructors).

Usage: check_co_await.py [DIR_OR_FILE...]   (default: src/ beside this script)
"""
import re
import sys
from pathlib import Path

# Types whose braced form calls a constructor, so no aggregate temporary is
# made; or whose members have no destructor.
BRACED_SAFE = {
    "std::chrono::milliseconds", "std::chrono::seconds", "std::chrono::microseconds",
    "std::chrono::nanoseconds", "std::chrono::minutes", "std::chrono::steady_clock::duration",
    "std::string", "std::string_view", "std::pair", "std::tuple", "std::vector", "std::span", "std::optional",
    "std::error_code", "asio::error_code", "std::size_t", "size_t", "int", "bool",
    "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int64_t", "std::uint8_t",
    "std::uint16_t", "std::uint32_t", "std::uint64_t", "std::int64_t", "double",
}

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)
  | (?P<num>\d[\w.']*)
  | (?P<op>->|::|&&|\|\||<<=|>>=|[-+*/%&|^!=<>]=|[][(){};,.<>=&|!~^%*/+:?-])
""", re.VERBOSE)


def blank_literals(text):
    """Replaces comments and string/char literals with spaces, keeping newlines."""
    out = []
    i, n = 0, len(text)
    keep_newlines = lambda s: "".join(c if c == "\n" else " " for c in s)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(keep_newlines(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(keep_newlines(text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + keep_newlines(text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + keep_newlines(text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokens(text):
    """(kind, value, line) for every token of text with literals blanked."""
    result = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        value = re.sub(r"\s+", "", m.group(kind))
        result.append((kind, value, text.count("\n", 0, m.start()) + 1))
    return result


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {v: k for k, v in OPEN.items()}
CONDITION_KEYWORDS = {"if", "while", "for", "switch"}
# A `{` after one of these at statement level opens a block, not a braced value.
BLOCK_AFTER = {")", ";", "{", "}", ":", "else", "do", "try", "mutable", "noexcept", "const", "override", "final"}
# Identifiers that stand before an expression, not before a declared name.
KEYWORDS = {"return", "co_return", "co_await", "co_yield", "else", "case", "throw", "new", "delete", "do"}


def lambda_close(toks, at):
    """Index of the `]` closing a lambda introducer at `at`, or None if `[` is not one."""
    prev = toks[at - 1] if at > 0 else ("op", ";", 0)
    if (prev[0] == "id" and prev[1] not in KEYWORDS) or prev[1] in (")", "]", "["):
        return None
    close = matching(toks, at)
    after = toks[close + 1][1] if close + 1 < len(toks) else ""
    return close if after in ("(", "{", "mutable", "->", "<") else None


def awaiting_statements(toks):
    """(start, end, blocks) for each full-expression that holds a `co_await`.

    blocks maps the index of every `{` that opens a block (a function or lambda
    body, a compound statement) to the index of its `}`: the statements inside
    a lambda body are not part of the statement the lambda stands in.
    """
    # Each frame: [kind, statement start, awaits]; kinds: scope (namespace,
    # class, file), block (statements), cond (if/while/for/switch head),
    # expr (parentheses, brackets, braced values).
    stack = [["scope", 0, False]]
    opened = []  # (index, kind) of every open bracket
    blocks, found = {}, []
    lambda_depth = None  # depth at which a lambda's body `{` is expected

    def end_statement(frame, at):
        if frame[2]:
            found.append((frame[1], at))
        frame[1], frame[2] = at + 1, False

    for i, (kind, v, _) in enumerate(toks):
        top = stack[-1]
        prev = toks[i - 1][1] if i > 0 else ";"
        if v == "[" and lambda_close(toks, i) is not None:
            lambda_depth = len(stack)
        if v == "(":
            if prev in CONDITION_KEYWORDS and top[0] == "block":
                end_statement(top, i)
                stack.append(["cond", i + 1, False])
            else:
                stack.append(["expr", i, False])
            opened.append((i, stack[-1][0]))
        elif v == "[":
            stack.append(["expr", i, False])
            opened.append((i, "expr"))
        elif v == "{":
            if lambda_depth == len(stack):
                new_kind, lambda_depth = "block", None
                stack.append(["block", i + 1, False])
                opened.append((i, "lambda"))
                continue
            if top[0] == "scope":
                new_kind = "block" if prev in BLOCK_AFTER or prev == ">" else "scope"
            elif top[0] == "block" and prev in BLOCK_AFTER:
                new_kind = "block"
                end_statement(top, i)
            else:
                new_kind = "expr"
            stack.append([new_kind, i + 1, False])
            opened.append((i, new_kind))
        elif v in CLOSE:
            if len(stack) == 1:
                continue
            frame = stack.pop()
            at, opened_kind = opened.pop()
            if frame[0] in ("block", "cond"):
                end_statement(frame, i)
            if opened_kind in ("block", "lambda", "scope"):
                blocks[at] = i
            if opened_kind == "block" and stack[-1][0] == "block":
                stack[-1][1], stack[-1][2] = i + 1, False
        elif v == ";" and top[0] in ("block", "cond"):
            end_statement(top, i)
        elif v in ("else", "do") and top[0] == "block":
            end_statement(top, i)
        elif v == "co_await":
            for frame in reversed(stack):
                if frame[0] in ("block", "cond"):
                    frame[2] = True
                    break
    return found, blocks


def matching(toks, at):
    """Index of the bracket closing the one at `at`."""
    depth = 0
    for j in range(at, len(toks)):
        v = toks[j][1]
        if v in OPEN:
            depth += 1
        elif v in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def copying_captures(toks, open_at, close_at):
    """The captures between [ and ] that copy or move a value into the closure."""
    found, part, depth = [], [], 0
    for kind, v, _ in toks[open_at + 1:close_at] + [("op", ",", 0)]:
        if v in OPEN:
            depth += 1
        elif v in CLOSE:
            depth -= 1
        if v == "," and depth == 0:
            if part and part != ["this"] and part[0] != "&":
                found.append("".join(part))
            part = []
        else:
            part.append(v)
    return found


def braced_type(toks, brace, start):
    """The type named before a braced temporary at `brace`, or None for a declaration."""
    j = brace - 1
    if toks[j][1] == ">":
        depth = 0
        while j > start:
            if toks[j][1] == ">":
                depth += 1
            elif toks[j][1] == "<":
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        j -= 1
    if j < start or toks[j][0] != "id" or toks[j][1] in KEYWORDS:
        return None
    before = toks[j - 1] if j > start else ("op", ";", 0)
    # `Type name{...}` declares a named object; `new Type{...}` is no temporary.
    if (before[0] == "id" and before[1] not in KEYWORDS) or before[1] in (">", "*", "&", "&&") or before[1] == "new":
        return None
    return toks[j][1]


def problems_in(toks, start, end, blocks):
    """(line, what) for each temporary in toks[start:end] that GCC 12 destroys twice."""
    found = []
    j = start
    while j < end:
        kind, v, line = toks[j]
        if v == "{" and j in blocks:
            j = blocks[j] + 1
            continue
        if v == "[":
            close = lambda_close(toks, j)
            if close is not None:
                captures = copying_captures(toks, j, close)
                if captures:
                    found.append((line, "lambda copying [" + ", ".join(captures) + "]"))
        elif v == "{" and matching(toks, j) > j + 1:
            name = braced_type(toks, j, start)
            if name and name not in BRACED_SAFE:
                found.append((line, "braced temporary " + name + "{...}"))
        j += 1
    return found


def check_file(path):
    text = blank_literals(path.read_text(encoding="utf-8", errors="replace"))
    toks = tokens(text)
    statements, blocks = awaiting_statements(toks)
    return [f"{path}:{line}: {what} in a statement that awaits"
            for start, end in statements for line, what in problems_in(toks, start, end, blocks)]


def main(argv):
    root = Path(__file__).resolve().parent.parent
    targets = [Path(a) for a in argv[1:]] or [root / "src"]
    files = []
    for t in targets:
        files += sorted(p for p in t.rglob("*") if p.suffix in (".cpp", ".hpp", ".h")) if t.is_dir() else [t]
    report = sorted(set(r for f in files for r in check_file(f)))
    for r in report:
        print(r)
    if report:
        print(f"{len(report)} temporaries built in an awaiting statement; bind each to a named local first "
              "(see CONTRIBUTING, Coroutines)")
        return 1
    print(f"checked {len(files)} files: no temporary built in an awaiting statement")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
