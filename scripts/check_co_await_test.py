#!/usr/bin/env python3
"""The shapes check_co_await.py must report, and the ones it must let pass.

Each bad shape was seen to free twice or use a freed object with GCC 12.2
(-O0 and -O2, with and without ASan); each good one ran clean.
"""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_co_await  # noqa: E402

# (name, body of a coroutine, what the check reports or None)
CASES = [
    ("lambda copying a capture, as the awaited call's argument",
     "co_await run([t = make()] { t.use(); });", "lambda copying [t=make()]"),
    ("lambda copying a shared pointer, spread over lines",
     "co_await asio::co_spawn(ex,\n    [self]() -> awaitable<void> {\n      co_await self->go();\n    },\n    use_awaitable);",
     "lambda copying [self]"),
    ("coroutine lambda invoked in place", "co_await [s = std::move(s)]() -> awaitable<void> { co_return; }();",
     "lambda copying [s=std::move(s)]"),
    ("lambda in the same statement, not the operand", "int x = apply([t] { return 1; }) + co_await get();",
     "lambda copying [t]"),
    ("copy of *this", "co_await run([*this] { });", "lambda copying [*this]"),
    ("lambda in an awaiting condition", "if (co_await check([p] { return p->ok(); })) done();",
     "lambda copying [p]"),
    ("braced aggregate as argument", "co_await send(Msg{text, 1});", "braced temporary Msg{...}"),
    ("braced template aggregate", "co_await send(Pair<std::string>{a, b});", "braced temporary Pair{...}"),
    ("braced aggregate returned with an await", "co_return Result{co_await read()};", "braced temporary Result{...}"),
    ("lambda capturing by reference only", "co_await run([&] { use(x); });", None),
    ("lambda capturing this and references", "co_await run([this, &x] { use(x); });", None),
    ("lambda without captures", "co_await run([] { });", None),
    ("lambda bound first", "auto f = [t] { t.use(); };\nco_await run(std::move(f));", None),
    ("lambda in a statement that does not await", "asio::co_spawn(ex, [self]() -> awaitable<void> { co_return; }, detached);\nco_await wait();", None),
    ("await only inside the lambda's body",
     "asio::co_spawn(ex, [self]() -> awaitable<void> {\n  auto m = Msg{a, 1};\n  co_await self->send(std::move(m));\n}, detached);",
     None),
    ("aggregate bound first", "Msg m{text, 1};\nco_await send(std::move(m));", None),
    ("declaration with braces and an await", "Msg m{co_await read(), 1};", None),
    ("subscript, structured binding, attribute", "auto [a, b] = co_await get(v[i]);\n[[maybe_unused]] int k = co_await n();", None),
    ("temporaries made by constructors", "co_await by_value(std::string(\"x\"), T{}, std::chrono::seconds{5});", None),
    ("await in a conditional", "int v = c ? co_await get() : 0;\nbool b = c && co_await ok();", None),
    ("lambda after a finished awaiting statement", "co_await wait();\nauto f = [t] { };", None),
    ("the text of comments and strings", "// co_await run([t] {});\nlog(\"co_await run([t] {})\");", None),
]


def findings(body):
    source = "awaitable<void> f() {\n" + body + "\n}\n"
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "case.cpp"
        path.write_text(source)
        return [r.split(": ", 1)[1].replace(" in a statement that awaits", "") for r in check_co_await.check_file(path)]


class Shapes(unittest.TestCase):
    def test_shapes(self):
        for name, body, expected in CASES:
            with self.subTest(name):
                self.assertEqual(findings(body), [expected] if expected else [])

    def test_fails_on_a_bad_tree_and_passes_on_a_good_one(self):
        with tempfile.TemporaryDirectory() as d:
            root = Path(d)
            (root / "good.cpp").write_text("awaitable<void> f() { auto f = [t] {}; co_await run(std::move(f)); }\n")
            self.assertEqual(check_co_await.main(["check", str(root)]), 0)
            (root / "bad.hpp").write_text("awaitable<void> g() { co_await run([t] {}); }\n")
            self.assertEqual(check_co_await.main(["check", str(root)]), 1)


if __name__ == "__main__":
    unittest.main()
