// What passes between the shell and the page: answers settle once, events
// and answers become safe scripts, drops and page messages are read strictly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/page_ipc.h"
#include "shell/shell.h"

namespace launcher::shell {
namespace {

// Eight threads race to answer one Reply: each holds its own copy, odd numbers resolve and even
// ones reject, so four of each compete and a single call may reach the callback.
TEST(Reply, SettlesOnceWhicheverThreadAnswersFirst) {
  std::atomic<int> settled{0};
  std::atomic<bool> last_ok{false};
  {
    // The inner scope ends every copy of the Reply before the count is read, so a late rejection
    // from its destruction would show up as a second settlement.
    Reply reply([&](bool ok, Json) {
      settled.fetch_add(1);
      last_ok = ok;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([reply, i] {
        if (i % 2) {
          reply.resolve(i);
        } else {
          reply.reject("no");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(reply.settled());
  }
  EXPECT_EQ(settled.load(), 1);
}

TEST(Reply, DroppedUnansweredRejectsSoThePageDoesNotWaitForever) {
  // Starts as true, so the false expected below can only come from the callback. The Reply lives
  // just for the braces on the line after next and gets no answer there.
  bool ok = true;
  Json value;
  { Reply reply([&](bool o, Json v) { ok = o, value = std::move(v); }); }
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json("the command ended without an answer"));
}

TEST(Reply, RejectionCarriesTheTextAsAJsonString) {
  Json value;
  Reply reply([&](bool, Json v) { value = std::move(v); });
  reply.reject("Setup is running. Wait for it to finish, or pause it first.");
  EXPECT_TRUE(value.is_string());
  EXPECT_EQ(value.get<std::string>(), "Setup is running. Wait for it to finish, or pause it first.");
}

TEST(PageScripts, ValuesStayDataEvenWithQuotesAndLineSeparators) {
  // The payload holds a double quote, a closing script tag, an apostrophe and U+2028 as its three
  // UTF-8 bytes, which older JavaScript engines take as a line end inside a string.
  const Json payload = {{"message", "a\"b</script>\xe2\x80\xa8x'y"}};
  const std::string s = event_script("setup-status", payload);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(s.find("\\u2028"), std::string::npos);
  EXPECT_NE(s.find(R"("setup-status")"), std::string::npos);
  Json record;
  record["state"] = "idle";
  record["done"] = 0;
  // In sorted order "done" would come before "state", so this fails if the record type is changed
  // to one that sorts its keys.
  EXPECT_NE(settle_script(1, true, record).find(R"({"state":"idle","done":0})"), std::string::npos)
      << "records keep their key order";
  // The guard in front of the call makes the script do nothing in a page that has no __BRV_IPC__
  // object.
  EXPECT_EQ(settle_script(7, false, Json("x")),
            R"(window.__BRV_IPC__&&window.__BRV_IPC__.settle(7,false,"x"))");
}

TEST(PageScripts, InvalidUtf8InAPayloadIsReplacedNotThrown) {
  // The byte 0xFF cannot occur in UTF-8, and the JSON library's dump throws on it unless told to
  // replace it.
  EXPECT_NO_THROW(event_script("save-sync", Json(std::string("bad \xff byte"))));
}

TEST(EventNames, OnlyTheShellsCharacterSet) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"setup-status", true}, {"window-drag-drop", true}, {"a/b:c_d", true},
               {"", false},            {"bad name", false},       {"x);alert(1", false},
               {"ünïcode", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_event_name(c.name), c.ok) << c.name;
}

TEST(UriList, DroppedFilesBecomeLocalPaths) {
  // Both CRLF and LF end a line, and so does the end of the text. Escapes are decoded (%23 becomes
  // #), and the host may be empty or localhost. A cut escape such as %2 or an encoded zero byte
  // drops that one line, while the file after it is still taken.
  const struct {
    const char* text;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/a/game.nup\r\n", {"/home/a/game.nup"}},
      {"file:///a%20b/c%23d.nsp\nfile://localhost/x\n", {"/a b/c#d.nsp", "/x"}},
      {"# comment\nhttps://example.com/x\nfile://otherhost/x\n", {}},
      {"file:///bad%2\nfile:///nul%00x\nfile:///ok", {"/ok"}},
      {"file:///%C3%A9t%C3%A9", {"/\xc3\xa9t\xc3\xa9"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.text), c.paths) << c.text;
}

TEST(PageMessages, AreReadStrictly) {
  const auto call = parse_page_message(R"({"kind":"invoke","id":3,"name":"play","args":{"a":1}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, PageMessage::Kind::invoke);
  EXPECT_EQ(call->id, 3u);
  EXPECT_EQ(call->name, "play");
  EXPECT_EQ(call->args, Json({{"a", 1}}));

  // Null arguments are read as an empty object, so they come out the same as a call with no keys.
  const auto no_args = parse_page_message(R"({"kind":"invoke","id":1,"name":"x","args":null})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());

  const auto dialog = parse_page_message(R"({"kind":"dialog","id":2,"name":"confirm","text":"Sure?"})");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->text, "Sure?");

  // In order: empty text, an array, no JSON at all, a missing id, a negative id, an unknown kind
  // and a name that is not a string.
  for (const char* bad : {"", "[]", "nonsense", R"({"kind":"invoke","name":"x"})",
                          R"({"kind":"invoke","id":-1,"name":"x"})", R"({"kind":"shell","id":1,"name":"x"})",
                          R"({"kind":"invoke","id":1,"name":5})"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(Commands, UnknownNameTextNamesTheCallExactly) {
  EXPECT_EQ(command_not_found_text("Play"), "Command Play not found");
  // The name is quoted untrimmed, so "play " leaves two spaces before "not".
  EXPECT_EQ(command_not_found_text("play "), "Command play  not found");
}

}  // namespace
}  // namespace launcher::shell
