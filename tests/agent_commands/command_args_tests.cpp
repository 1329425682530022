// The one reader of command arguments: each field type's reading, and which refusal a call gets (the first field
// in reading order that fails, with the shell's text).
#include <gtest/gtest.h>

#include "agent/commands/command_args.hpp"

using namespace kiv;
using namespace kiv::agent;
using J = nlohmann::json;

namespace {

Result<int> read_small(const json::Json& v) {
  if (!v.is_number_integer() || v.get<int>() > 9) return Error("not a small number");
  return v.get<int>();
}

struct Every {
  std::string text;
  bool flag = false;
  std::uint32_t count = 0;
  json::Json value;
  std::optional<std::string> note;
  shell::Channel events;
  int small = 0;
  static constexpr auto fields() {
    return std::tuple{arg("text", &Every::text),
                      arg("flag", &Every::flag),
                      arg("count", &Every::count),
                      arg("value", &Every::value),
                      arg("note", &Every::note),
                      arg("events", &Every::events),
                      arg("small", &Every::small, read_small)};
  }
};

J good() {
  return J{{"text", "t"},         {"flag", true},        {"count", 7},
           {"value", {{"k", 1}}}, {"note", "n"},         {"events", std::string(shell::kChannelPrefix) + "12"},
           {"small", 3},          {"unknown", "ignored"}};
}

Result<Every> read(J args) {
  shell::Invocation inv("some_command", std::move(args), shell::Reply());
  return read_args<Every>(inv);
}

TEST(CommandArgs, ReadsEveryFieldType) {
  auto a = read(good());
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->text, "t");
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(a->count, 7u);
  EXPECT_EQ(a->value, (J{{"k", 1}}));
  EXPECT_EQ(a->note, std::optional<std::string>("n"));
  EXPECT_EQ(a->events.id(), 12u);
  EXPECT_EQ(a->small, 3);
  // The optional text may be null or left out.
  J null_note = good();
  null_note["note"] = nullptr;
  EXPECT_FALSE(read(null_note)->note);
  J without = good();
  without.erase("note");
  EXPECT_FALSE(read(without)->note);
}

TEST(CommandArgs, RefusesWithTheShellsTextsForTheFirstFieldInOrder) {
  struct Case {
    const char* name;
    std::function<void(J&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"missing text", [](J& a) { a.erase("text"); }, "command some_command missing required key text"},
      {"text of another type", [](J& a) { a["text"] = 5; },
       "invalid args `text` for command `some_command`: invalid type: integer `5`, expected a string"},
      {"flag as text", [](J& a) { a["flag"] = "yes"; },
       "invalid args `flag` for command `some_command`: invalid type: string \"yes\", expected a boolean"},
      {"count below zero", [](J& a) { a["count"] = -1; },
       "invalid args `count` for command `some_command`: invalid value: integer `-1`, expected u32"},
      {"missing value", [](J& a) { a.erase("value"); }, "command some_command missing required key value"},
      {"note of another type", [](J& a) { a["note"] = false; },
       "invalid args `note` for command `some_command`: invalid type: boolean `false`, expected a string"},
      {"events not a channel", [](J& a) { a["events"] = "12"; },
       "invalid args `events` for command `some_command`: invalid channel reference \"12\""},
      {"own converter", [](J& a) { a["small"] = 12; },
       "invalid args `small` for command `some_command`: not a small number"},
      {"two refusals: the earlier field's", [](J& a) { a["small"] = 12, a.erase("flag"); },
       "command some_command missing required key flag"},
  };
  for (const auto& c : cases) {
    J args = good();
    c.spoil(args);
    auto r = read(args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(CommandArgs, ABytesPayloadHasNoArguments) {
  shell::Invocation inv("some_command", std::vector<std::uint8_t>{1, 2}, {}, shell::Reply());
  auto r = read_args<Every>(inv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "command some_command expected a value for key text but the IPC call used a bytes payload");
}

}  // namespace
