// The files library preloaded into the file client: every covered call with
// the paths a program may spell, inside and outside a sandbox and with kept
// names, checked against what reached the next definition (the recorder) and
// against the private /dev/shm; the C library's own answers alongside.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "file_calls.h"
#include "files_harness.h"

namespace quollex::test::files {
namespace {

using file_client::call;
using file_client::calls;
using file_client::kind;

using strings = std::vector<std::string>;

constexpr const char sandbox[] = "app";
constexpr const char keep_patterns[] = "other*:x*:y*";

// Spellings of "/dev/shm/<name>" that the kernel resolves alike.
struct spelling {
  const char *label;
  const char *dir;  // what stands before the name
};

const spelling spellings[] = {
    {"plain", "/dev/shm/"},
    {"double_slash_inside", "/dev//shm/"},
    {"dot_component", "/dev/shm/./"},
    {"double_slash_after", "/dev/shm//"},
    {"leading_double_slash", "//dev/shm/"},
    {"dot_dot_back", "/dev/shm/../shm/"},
    {"dots_everywhere", "/./dev/./shm/"},
};

enum class place { outside, inside, kept };

const char *place_label(place p) {
  switch (p) {
    case place::outside:
      return "outside";
    case place::inside:
      return "inside";
    case place::kept:
      return "kept";
  }
  return "?";
}

strings environment(place p) {
  switch (p) {
    case place::outside:
      return {};
    case place::inside:
      return {std::string("SNAP_NAME=") + sandbox};
    case place::kept:
      return {std::string("SNAP_NAME=") + sandbox,
              std::string("QUOLLEX_SHM_KEEP=") + keep_patterns};
  }
  return {};
}

// The name a caller's /dev/shm/<name> has in the file system.
std::string stored(place p, const std::string &name) {
  return p == place::inside ? std::string("snap.") + sandbox + "." + name : name;
}

struct row {
  call c;
  spelling s;
  place where;
};

void PrintTo(const row &r, std::ostream *os) {
  *os << r.c.op << " on " << r.s.dir << "x, " << place_label(r.where);
}

std::string row_name(const testing::TestParamInfo<row> &info) {
  std::string op = info.param.c.op;
  std::replace(op.begin(), op.end(), '-', '_');
  return op + "_" + info.param.s.label + "_" + place_label(info.param.where);
}

options preloaded(place where) {
  options o;
  o.env = environment(where);
  o.preload = {files_library()};
  o.record = true;
  return o;
}

// Makes /dev/shm/<name> as a file or directory, with no library in between,
// as the user the test runs as (so that it may remove it again).
void prepare(const std::string &name, bool dir) {
  const outcome made = client({dir ? "mkdir" : "open-create", "/dev/shm/" + name}, options());
  ASSERT_EQ(made.lines(), strings({std::string(dir ? "mkdir" : "open-create") + " ok"}))
      << made.err;
}

// The record of the call with the path(s) it was given, as the recorder
// writes it; the mapped form inside a sandbox, the caller's bytes otherwise.
std::string expected_record(const row &r, const std::string &x, const std::string &y = "") {
  auto reached = [&](const std::string &name) {
    // The caller's spelling, the sandbox's prefix in front of the name.
    return r.where == place::inside ? std::string(r.s.dir) + stored(r.where, name)
                                    : std::string(r.s.dir) + name;
  };
  std::string line = bound(r.c.symbol) + " " + reached(x);
  if (!y.empty()) {
    line += " " + reached(y);
  }
  return line;
}

class Calls : public testing::TestWithParam<row> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

TEST_P(Calls, ReachTheNextDefinitionAndTheFileSystemAsMapped) {
  const row &r = GetParam();
  const std::string dir = r.s.dir;
  const options with = preloaded(r.where);
  // The C library alone, as the reference: the same call gives the same answer.
  const auto reference = [&](const strings &args) { return client(args, options()); };

  switch (r.c.what) {
    case kind::creates_file:
    case kind::creates_dir: {
      const outcome res = client({r.c.op, dir + "x"}, with);
      EXPECT_EQ(res.lines(), strings({std::string(r.c.op) + " ok"})) << res.err;
      const strings reached = ::quollex::test::calls(res);
      EXPECT_NE(std::find(reached.begin(), reached.end(), expected_record(r, "x")), reached.end());
      EXPECT_EQ(entries(), strings({stored(r.where, "x")}));
      clear();
      EXPECT_EQ(reference({r.c.op, dir + "x"}).lines(), res.lines());
      break;
    }
    case kind::uses_file:
    case kind::removes_file:
    case kind::removes_dir: {
      const bool is_dir = r.c.what == kind::removes_dir;
      prepare(stored(r.where, "x"), is_dir);
      const outcome res = client({r.c.op, dir + "x"}, with);
      EXPECT_EQ(res.lines(), strings({std::string(r.c.op) + " ok"})) << res.err;
      EXPECT_EQ(::quollex::test::calls(res), strings({expected_record(r, "x")}));
      const strings left = r.c.what == kind::uses_file ? strings{stored(r.where, "x")} : strings{};
      EXPECT_EQ(entries(), left);
      clear();
      prepare("x", is_dir);
      EXPECT_EQ(reference({r.c.op, dir + "x"}).lines(), res.lines());
      break;
    }
    case kind::moves:
    case kind::links: {
      prepare(stored(r.where, "x"), false);
      const outcome res = client({r.c.op, dir + "x", dir + "y"}, with);
      EXPECT_EQ(res.lines(), strings({std::string(r.c.op) + " ok"})) << res.err;
      EXPECT_EQ(::quollex::test::calls(res), strings({expected_record(r, "x", "y")}));
      strings left = {stored(r.where, "y")};
      if (r.c.what == kind::links) {
        left.insert(left.begin(), stored(r.where, "x"));
      }
      EXPECT_EQ(entries(), left);
      break;
    }
    case kind::fills_file:
    case kind::fills_dir: {
      // A suffix for the calls that take one.
      const bool suffixed = std::string(r.c.op).find("temps") != std::string::npos;
      strings args = {r.c.op, dir + "x-XXXXXX" + (suffixed ? ".lock" : "")};
      if (suffixed) {
        args.emplace_back("5");
      }
      const outcome res = client(args, with);
      const strings lines = res.lines();
      ASSERT_EQ(lines.size(), 1U) << res.err;
      const std::string head = std::string(r.c.op) + " ok ";
      ASSERT_EQ(lines[0].rfind(head, 0), 0U) << lines[0];
      // The caller's own spelling, with six characters filled in.
      const std::string filled = lines[0].substr(head.size());
      const std::string prefix = dir + "x-";
      ASSERT_EQ(filled.size(), args[1].size());
      EXPECT_EQ(filled.substr(0, prefix.size()), prefix);
      EXPECT_EQ(filled.substr(prefix.size() + 6), suffixed ? ".lock" : "");
      const std::string chosen = filled.substr(prefix.size(), 6);
      EXPECT_NE(chosen, "XXXXXX") << filled;
      EXPECT_EQ(::quollex::test::calls(res),
                strings({expected_record(r, std::string("x-XXXXXX") + (suffixed ? ".lock" : ""))}));
      const std::string name = "x-" + chosen + (suffixed ? ".lock" : "");
      EXPECT_EQ(entries(), strings({stored(r.where, name)}));
      // The filled-in template finds the file again through the library.
      const bool is_dir = r.c.what == kind::fills_dir;
      const outcome removed = client({is_dir ? "rmdir" : "unlink", filled}, with);
      EXPECT_EQ(removed.lines(), strings({std::string(is_dir ? "rmdir" : "unlink") + " ok"}));
      EXPECT_EQ(entries(), strings{});
      break;
    }
  }
}

std::vector<row> every_call() {
  std::vector<row> rows;
  for (const call &c : calls) {
    for (const place p : {place::outside, place::inside, place::kept}) {
      rows.push_back({c, spellings[0], p});
    }
  }
  return rows;
}

// Each spelling through the calls of each kind, inside and outside.
std::vector<row> every_spelling() {
  const char *representatives[] = {"open-create", "mkdir",  "stat",   "unlink",
                                   "rmdir",       "rename", "linkat", "mkstemp"};
  std::vector<row> rows;
  for (const spelling &s : spellings) {
    if (&s == &spellings[0]) {
      continue;
    }
    for (const char *op : representatives) {
      const call *c = std::find_if(std::begin(calls), std::end(calls),
                                   [op](const call &k) { return std::string(k.op) == op; });
      for (const place p : {place::outside, place::inside}) {
        rows.push_back({*c, s, p});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, Calls, testing::ValuesIn(every_call()), row_name);
INSTANTIATE_TEST_SUITE_P(EverySpelling, Calls, testing::ValuesIn(every_spelling()), row_name);

}  // namespace
}  // namespace quollex::test::files
