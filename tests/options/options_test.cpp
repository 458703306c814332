#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "options/options.h"
#include "platform/http_client.h"

namespace vorn {
namespace {

std::string error_of(std::string_view bytes) {
  Result<Options> r = parse_options(bytes);
  EXPECT_FALSE(r.ok()) << bytes;
  return r.ok() ? std::string("(read without an error)") : r.error();
}

Options read_ok(std::string_view bytes) {
  Result<Options> r = parse_options(bytes);
  EXPECT_TRUE(r.ok()) << bytes << "\n" << r.error();
  return r.ok() ? r.value() : Options{};
}

// A file holding one key, on the second line, as an operator would write it.
std::string one_key(std::string_view key, std::string_view value) {
  return "{\n  \"" + std::string(key) + "\": " + std::string(value) + "\n}\n";
}

// Each text of the file with the exact error it must give.
using Cases = std::vector<std::pair<std::string, std::string>>;

void expect_errors(const Cases& cases) {
  for (const auto& [file, expected] : cases) EXPECT_EQ(error_of(file), expected) << file;
}

TEST(OptionsDefaults, AnEmptyObjectGivesEveryDefault) {
  const Options o = read_ok("{}");
  EXPECT_EQ(o, Options{});
  EXPECT_EQ(o.rig_name, "");
  EXPECT_EQ(o.metrics_listen, "");
  EXPECT_EQ(o.metrics_token, "");
  EXPECT_EQ(o.metrics_textfile, "");
  EXPECT_TRUE(o.alerts.empty());
  EXPECT_EQ(o.heartbeat_url, "");
  EXPECT_EQ(o.heartbeat_interval_secs, 300u);
  EXPECT_EQ(o.stall_minutes, 10u);
  EXPECT_TRUE(o.restart_on_stall);
  EXPECT_TRUE(o.tray_icon);
  EXPECT_FALSE(o.minimize_to_tray);
  EXPECT_FALSE(o.start_minimized);
  EXPECT_TRUE(o.tray_notifications);
  EXPECT_EQ(options_summary(o), "stall watchdog 10 min, tray");
  // Empty texts are the keys' "off".
  const Options off = read_ok(R"({"rig_name": "", "metrics_listen": "", "metrics_token": "",
                                  "metrics_textfile": "", "heartbeat_url": "", "alerts": []})");
  EXPECT_EQ(off, Options{});
  EXPECT_EQ(AlertChannel{}.min_level, AlertLevel::Warning);
}

TEST(OptionsParse, EveryKeyIsRead) {
  const Options o = read_ok(R"({
  "rig_name": "rig-07 Ä",
  "metrics_listen": "0.0.0.0:9100",
  "metrics_token": "t0k-en_.~+/=",
  "metrics_textfile": "C:\\exporter\\textfile\\vorn.prom",
  "alerts": [
    {"kind": "json", "url": "http://127.0.0.1:8080/hook"},
    {"kind": "discord", "url": "https://discord.com/api/webhooks/1/x", "min_level": "critical"},
    {"kind": "slack", "url": "https://hooks.slack.com/services/T/B/X", "min_level": "info"},
    {"kind": "ntfy", "url": "https://ntfy.sh/rigs", "min_level": "warning"},
    {"min_level": "info", "chat_id": "-1001234", "url": "https://api.telegram.org/botX/sendMessage",
     "kind": "telegram"},
    {"kind": "telegram", "url": "https://api.telegram.org/botX/sendMessage", "chat_id": "@my_rigs09"}
  ],
  "heartbeat_url": "https://hc-ping.com/5b3c",
  "heartbeat_interval_secs": 60,
  "stall_minutes": 1440,
  "restart_on_stall": false,
  "tray_icon": false,
  "minimize_to_tray": true,
  "start_minimized": true,
  "tray_notifications": false
})");
  EXPECT_EQ(o.rig_name, "rig-07 \xC3\x84");
  EXPECT_EQ(o.metrics_listen, "0.0.0.0:9100");
  EXPECT_EQ(o.metrics_token, "t0k-en_.~+/=");
  EXPECT_EQ(o.metrics_textfile, "C:\\exporter\\textfile\\vorn.prom");
  const std::vector<AlertChannel> alerts = {
      {ChannelKind::Json, "http://127.0.0.1:8080/hook", "", AlertLevel::Warning},
      {ChannelKind::Discord, "https://discord.com/api/webhooks/1/x", "", AlertLevel::Critical},
      {ChannelKind::Slack, "https://hooks.slack.com/services/T/B/X", "", AlertLevel::Info},
      {ChannelKind::Ntfy, "https://ntfy.sh/rigs", "", AlertLevel::Warning},
      {ChannelKind::Telegram, "https://api.telegram.org/botX/sendMessage", "-1001234", AlertLevel::Info},
      {ChannelKind::Telegram, "https://api.telegram.org/botX/sendMessage", "@my_rigs09", AlertLevel::Warning},
  };
  EXPECT_EQ(o.alerts, alerts);
  EXPECT_EQ(o.heartbeat_url, "https://hc-ping.com/5b3c");
  EXPECT_EQ(o.heartbeat_interval_secs, 60u);
  EXPECT_EQ(o.stall_minutes, 1440u);
  EXPECT_FALSE(o.restart_on_stall);
  EXPECT_FALSE(o.tray_icon);
  EXPECT_TRUE(o.minimize_to_tray);
  EXPECT_TRUE(o.start_minimized);
  EXPECT_FALSE(o.tray_notifications);
  // Each boolean is read as written, not as its default's opposite.
  const Options flipped = read_ok(R"({"restart_on_stall": true, "tray_icon": true, "minimize_to_tray": false,
                                      "start_minimized": false, "tray_notifications": true})");
  EXPECT_EQ(flipped, Options{});
}

TEST(OptionsParse, TheTextsOfLevelsAndKinds) {
  EXPECT_STREQ(alert_level_text(AlertLevel::Info), "info");
  EXPECT_STREQ(alert_level_text(AlertLevel::Warning), "warning");
  EXPECT_STREQ(alert_level_text(AlertLevel::Critical), "critical");
  EXPECT_STREQ(channel_kind_text(ChannelKind::Json), "json");
  EXPECT_STREQ(channel_kind_text(ChannelKind::Discord), "discord");
  EXPECT_STREQ(channel_kind_text(ChannelKind::Slack), "slack");
  EXPECT_STREQ(channel_kind_text(ChannelKind::Ntfy), "ntfy");
  EXPECT_STREQ(channel_kind_text(ChannelKind::Telegram), "telegram");
}

TEST(OptionsParse, UnknownAndRepeatedKeysAreNamedWithTheirLine) {
  expect_errors({
      {"{\n  \"metrics_lisen\": \"127.0.0.1:9100\"\n}", R"(unknown key "metrics_lisen" at line 2)"},
      {"{\"Tray_icon\": true}", R"(unknown key "Tray_icon" at line 1)"},
      {"{\n  \"tray_icon\": true,\n  \"stall_minutes\": 5,\n  \"tray_icon\": false\n}",
       R"(duplicate key "tray_icon" at line 4)"},
      {"{\"alerts\": [],\n\n\"alerts\": []}", R"(duplicate key "alerts" at line 3)"},
      // Inside a channel, on later lines, in the second channel.
      {"{\n  \"alerts\": [\n    {\"kind\": \"json\", \"url\": \"https://a.example/x\"},\n"
       "    {\"kind\": \"json\",\n     \"urll\": \"https://a.example/y\"}\n  ]\n}",
       R"(unknown key "alerts[1].urll" at line 5)"},
      {"{\"alerts\": [{\"kind\": \"json\",\n\"url\": \"https://a.example/x\",\n\"url\": \"https://a.example/x\"}]}",
       R"(duplicate key "alerts[0].url" at line 3)"},
      {"{\"alerts\": [{\"kind\": \"json\", \"kind\": \"slack\", \"url\": \"https://a.example/x\"}]}",
       R"(duplicate key "alerts[0].kind" at line 1)"},
      // A key name that holds a quote or a control character stays on one line.
      {"{\"a\\\"b\\nc\": 1}", R"(unknown key "a\"b\nc" at line 1)"},
      // A long one is cut short, at a character.
      {"{\"" + std::string(79, 'k') + "\xC3\xA4" + std::string(1000, 'k') + "\": 1}",
       "unknown key \"" + std::string(79, 'k') + "\xE2\x80\xA6\" at line 1"},
      {"{\"" + std::string(80, 'k') + "\": 1}", "unknown key \"" + std::string(80, 'k') + "\" at line 1"},
  });
}

TEST(OptionsParse, WrongTypesNameTheKeyAndWhatItTakes) {
  expect_errors({
      {one_key("rig_name", "5"), R"(wrong type for key "rig_name" at line 2: expected text)"},
      {one_key("metrics_listen", "true"), R"(wrong type for key "metrics_listen" at line 2: expected text)"},
      {one_key("metrics_token", "null"), R"(wrong type for key "metrics_token" at line 2: expected text)"},
      {one_key("metrics_textfile", "[\"a.prom\"]"),
       R"(wrong type for key "metrics_textfile" at line 2: expected text)"},
      {one_key("heartbeat_url", "{}"), R"(wrong type for key "heartbeat_url" at line 2: expected text)"},
      {one_key("heartbeat_interval_secs", "\"300\""),
       R"(wrong type for key "heartbeat_interval_secs" at line 2: expected a whole number)"},
      {one_key("stall_minutes", "1.0"), R"(wrong type for key "stall_minutes" at line 2: expected a whole number)"},
      {one_key("stall_minutes", "1e3"), R"(wrong type for key "stall_minutes" at line 2: expected a whole number)"},
      {one_key("stall_minutes", "1e400"), R"(wrong type for key "stall_minutes" at line 2: expected a whole number)"},
      {one_key("stall_minutes", "true"), R"(wrong type for key "stall_minutes" at line 2: expected a whole number)"},
      {one_key("restart_on_stall", "\"true\""),
       R"(wrong type for key "restart_on_stall" at line 2: expected true or false)"},
      {one_key("tray_icon", "1"), R"(wrong type for key "tray_icon" at line 2: expected true or false)"},
      {one_key("minimize_to_tray", "null"),
       R"(wrong type for key "minimize_to_tray" at line 2: expected true or false)"},
      {one_key("start_minimized", "0"), R"(wrong type for key "start_minimized" at line 2: expected true or false)"},
      {one_key("tray_notifications", "\"yes\""),
       R"(wrong type for key "tray_notifications" at line 2: expected true or false)"},
      {one_key("alerts", "{}"), R"(wrong type for key "alerts" at line 2: expected a list of channels)"},
      {one_key("alerts", "\"discord\""), R"(wrong type for key "alerts" at line 2: expected a list of channels)"},
      // The value on a line of its own: the key's line is named.
      {"{\n  \"tray_icon\":\n\n    7\n}", R"(wrong type for key "tray_icon" at line 2: expected true or false)"},
      // Channel entries and their keys.
      {"{\"alerts\": [\n  1]}", R"(wrong type for key "alerts[0]" at line 2: expected a channel object)"},
      {"{\"alerts\": [{\"kind\": \"json\", \"url\": \"https://a.example/x\"},\n\n  [\"json\"]]}",
       R"(wrong type for key "alerts[1]" at line 3: expected a channel object)"},
      {"{\"alerts\": [\n  \"https://a.example/x\"]}",
       R"(wrong type for key "alerts[0]" at line 2: expected a channel object)"},
      {"{\"alerts\": [null]}", R"(wrong type for key "alerts[0]" at line 1: expected a channel object)"},
      // A number at a line's end: the byte read after it is on the next line.
      {"{\"alerts\": [\n  12\n]}", R"(wrong type for key "alerts[0]" at line 2: expected a channel object)"},
      {"{\"alerts\": [\n  -1.5e3\r\n]}", R"(wrong type for key "alerts[0]" at line 2: expected a channel object)"},
      {"{\"alerts\": [\n  7]}", R"(wrong type for key "alerts[0]" at line 2: expected a channel object)"},
      {"{\"alerts\": [{\n\"kind\": 1}]}", R"(wrong type for key "alerts[0].kind" at line 2: expected text)"},
      {"{\"alerts\": [{\"kind\": \"json\",\n\"url\": [\"https://a.example/x\"]}]}",
       R"(wrong type for key "alerts[0].url" at line 2: expected text)"},
      {"{\"alerts\": [{\"kind\": \"telegram\", \"url\": \"https://a.example/x\",\n\"chat_id\": -100123}]}",
       R"(wrong type for key "alerts[0].chat_id" at line 2: expected text)"},
      {"{\"alerts\": [{\"kind\": \"json\", \"url\": \"https://a.example/x\",\n\"min_level\": 2}]}",
       R"(wrong type for key "alerts[0].min_level" at line 2: expected text)"},
  });
}

TEST(OptionsParse, NumbersOutOfRangeNameTheRange) {
  expect_errors({
      {one_key("heartbeat_interval_secs", "59"),
       R"(value of key "heartbeat_interval_secs" at line 2 is out of range (60 to 86400))"},
      {one_key("heartbeat_interval_secs", "86401"),
       R"(value of key "heartbeat_interval_secs" at line 2 is out of range (60 to 86400))"},
      {one_key("heartbeat_interval_secs", "0"),
       R"(value of key "heartbeat_interval_secs" at line 2 is out of range (60 to 86400))"},
      {one_key("heartbeat_interval_secs", "-1"),
       R"(value of key "heartbeat_interval_secs" at line 2 is out of range (60 to 86400))"},
      {one_key("stall_minutes", "1441"), R"(value of key "stall_minutes" at line 2 is out of range (0 to 1440))"},
      {one_key("stall_minutes", "-1"), R"(value of key "stall_minutes" at line 2 is out of range (0 to 1440))"},
      {one_key("stall_minutes", "18446744073709551616"),
       R"(value of key "stall_minutes" at line 2 is out of range (0 to 1440))"},
      {one_key("stall_minutes", "-99999999999999999999999"),
       R"(value of key "stall_minutes" at line 2 is out of range (0 to 1440))"},
      {one_key("heartbeat_interval_secs", "18446744073709551615"),
       R"(value of key "heartbeat_interval_secs" at line 2 is out of range (60 to 86400))"},
  });
  EXPECT_EQ(read_ok(one_key("heartbeat_interval_secs", "60")).heartbeat_interval_secs, 60u);
  EXPECT_EQ(read_ok(one_key("heartbeat_interval_secs", "86400")).heartbeat_interval_secs, 86400u);
  EXPECT_EQ(read_ok(one_key("stall_minutes", "0")).stall_minutes, 0u);
  EXPECT_EQ(read_ok(one_key("stall_minutes", "1440")).stall_minutes, 1440u);
  EXPECT_EQ(read_ok(one_key("stall_minutes", "-0")).stall_minutes, 0u);  // JSON's negative zero is zero
}

TEST(OptionsParse, TheListenAddressTakesThreeHostForms) {
  for (const char* good : {"[::1]:9100", "127.0.0.1:9100", "localhost:1", "0.0.0.0:65535", "[::]:9100",
                           "[fe80::1:2]:80", "[2001:db8:0:0:0:0:0:1]:443", "[::ffff:192.0.2.1]:9100",
                           "LocalHost:9100", "255.255.255.255:9100", "[1:2:3:4:5:6::7]:80", "[1:2:3:4:5:6:7::]:80",
                           "[::2:3:4:5:6:7:8]:80", "[1:2:3:4:5:6:1.2.3.4]:80", "[ABCD:ef01::]:1", "[a:F::9]:80"}) {
    EXPECT_EQ(read_ok(one_key("metrics_listen", "\"" + std::string(good) + "\"")).metrics_listen, good);
  }
  for (const char* bad : {"256.1.1.1:1", "host:0", "::1:9100", "example.com:80", "127.0.0.1", "127.0.0.1:65536",
                          "localhost:0", "127.0.0.1:", ":9100", "[::1]", "[::1]9100", "[::1:9100", "[1:2:3]:80",
                          "[::1::2]:80", "[1:2:3:4:5:6:7::8]:80", "[1:2:3:4:5:6:7]:80", "[1:2:3:4:5:6:7:1.2.3.4]:80",
                          "[1.2.3.4::]:80", "[:1::]:80", "[1::2:]:80", "[12345::1]:80", "[::1%eth0]:80",
                          "[1:2:3:4:5:6:7:8:9]:80", "1.2.3:80", "[::g]:80", "[fe8G::1]:80", "[::ffff:1.2.3]:80",
                          "[::ffff:1.2.3.256]:80", "1a.2.3.4:80", "1.2..3:80",
                          "1.2.3.4.5:80", "01.2.3.4:80", "127.0.0.1:+80", "127.0.0.1:09100", " 127.0.0.1:80",
                          "localhost:80 ", "[127.0.0.1]:80"}) {
    EXPECT_EQ(error_of(one_key("metrics_listen", "\"" + std::string(bad) + "\"")),
              R"(bad value for key "metrics_listen" at line 2: expected host:port)")
        << bad;
  }
}

TEST(OptionsParse, TheChatIdTakesANumberOrAnAtName) {
  const auto telegram = [](std::string_view chat) {
    return one_key("alerts", "[{\"kind\": \"telegram\", \"url\": \"https://a.example/x\", \"chat_id\": \"" +
                                 std::string(chat) + "\"}]");
  };
  for (const char* good : {"5", "-1", "-1001234", "@a", "@z", "@AZ", "@a_09", "@my_rigs09"}) {
    const Options o = read_ok(telegram(good));
    ASSERT_EQ(o.alerts.size(), 1u) << good;
    EXPECT_EQ(o.alerts[0].chat_id, good);
  }
  for (const char* bad : {"", "-", "@", "+5", "1a", "--1", "@rig-1", "@.ab", "@a b", "@ab!", "@r\\u00e9"}) {
    EXPECT_EQ(error_of(telegram(bad)),
              R"(bad value for key "alerts[0].chat_id" at line 2: expected a chat id: a number or an @name)")
        << bad;
  }
}

TEST(OptionsParse, BadValuesNameTheKeyAndWhatItTakes) {
  expect_errors({
      {one_key("rig_name", "\"rig\\u0007\""),
       R"(bad value for key "rig_name" at line 2: control characters are not allowed)"},
      {one_key("rig_name", "\"rig\\r\\nTitle: x\""),
       R"(bad value for key "rig_name" at line 2: control characters are not allowed)"},
      {one_key("metrics_token", "\"two words\""),
       R"(bad value for key "metrics_token" at line 2: expected visible ASCII characters without spaces)"},
      {one_key("metrics_token", "\"t\\u00f6ken\""),
       R"(bad value for key "metrics_token" at line 2: expected visible ASCII characters without spaces)"},
      {one_key("metrics_token", "\"tok\\u007fen\""),
       R"(bad value for key "metrics_token" at line 2: expected visible ASCII characters without spaces)"},
      {one_key("metrics_textfile", "\"metrics.txt\""),
       R"(bad value for key "metrics_textfile" at line 2: expected a file path ending in .prom)"},
      {one_key("metrics_textfile", "\".prom\""),
       R"(bad value for key "metrics_textfile" at line 2: expected a file path ending in .prom)"},
      {one_key("metrics_textfile", "\"vorn.prom.tmp\""),
       R"(bad value for key "metrics_textfile" at line 2: expected a file path ending in .prom)"},
      {one_key("alerts", "[{\"kind\": \"email\", \"url\": \"https://a.example/x\"}]"),
       R"(bad value for key "alerts[0].kind" at line 2: expected json, discord, slack, ntfy or telegram)"},
      {one_key("alerts", "[{\"kind\": \"Discord\", \"url\": \"https://a.example/x\"}]"),
       R"(bad value for key "alerts[0].kind" at line 2: expected json, discord, slack, ntfy or telegram)"},
      {one_key("alerts", "[{\"kind\": \"json\", \"url\": \"https://a.example/x\", \"min_level\": \"debug\"}]"),
       R"(bad value for key "alerts[0].min_level" at line 2: expected info, warning or critical)"},
      {one_key("alerts", "[{\"kind\": \"json\", \"url\": \"\"}]"),
       R"(bad value for key "alerts[0].url" at line 2: expected an http or https URL)"},
      {one_key("alerts", "[{\"kind\": \"telegram\", \"url\": \"https://a.example/x\", \"chat_id\": \"\"}]"),
       R"(bad value for key "alerts[0].chat_id" at line 2: expected a chat id: a number or an @name)"},
      {one_key("alerts", "[{\"kind\": \"telegram\", \"url\": \"https://a.example/x\", \"chat_id\": \"12 34\"}]"),
       R"(bad value for key "alerts[0].chat_id" at line 2: expected a chat id: a number or an @name)"},
  });
  // The shortest path taken: one character before the suffix, in any case.
  EXPECT_EQ(read_ok(one_key("metrics_textfile", "\"a.PROM\"")).metrics_textfile, "a.PROM");
  EXPECT_EQ(read_ok(one_key("metrics_textfile", R"("C:\\Program Files\\exporter\\vorn.prom")")).metrics_textfile,
            "C:\\Program Files\\exporter\\vorn.prom");
  EXPECT_EQ(read_ok(one_key("rig_name", "\"Rig \\u00c4 7\"")).rig_name, "Rig \xC3\x84 7");
  EXPECT_EQ(read_ok(one_key("metrics_token", "\"a-Z_0.9~+/=\"")).metrics_token, "a-Z_0.9~+/=");
}

TEST(OptionsParse, UrlsMustBeHttpOrHttpsWithAHost) {
  for (const char* good : {"http://a", "https://hc-ping.com/5b3c", "HTTPS://Example.COM:8443/x?y=1#z",
                           "https://user:pass@ntfy.example/topic", "http://[::1]:8080/hook", "http://127.0.0.1/",
                           "https://b\xC3\xBC" "cher.example/x", "https://a.example:65535/x",
                           "http://[2001:db8::ffff:192.0.2.1]:1/"}) {
    EXPECT_EQ(read_ok(one_key("heartbeat_url", "\"" + std::string(good) + "\"")).heartbeat_url, good);
    const Options o = read_ok(one_key("alerts", "[{\"kind\": \"json\", \"url\": \"" + std::string(good) + "\"}]"));
    ASSERT_EQ(o.alerts.size(), 1u);
    EXPECT_EQ(o.alerts[0].url, good);
  }
  for (const char* bad : {"ftp://a.example/x", "https://", "http:///path", "https://:443/x", "hc-ping.com/5b3c",
                          "https//a.example", "https://a example/x", "https://a.example/x y", "https://a.example:0/x",
                          "https://a.example:99999/x", "https://a.example:80x/", "https://[::1/x", "mailto:a@b.c",
                          "https://user@/x", "https://a\\u0001.example/", "https://a.example/x\\u0001",
                          "https://us er@a.example/x", "https://a.example:/x", "https://a.example:0443/x",
                          "https://[::1]:/x", "https://[::1]:08080/x", "https://[1:2]/x", "https://[::1::2]/x"}) {
    EXPECT_EQ(error_of(one_key("heartbeat_url", "\"" + std::string(bad) + "\"")),
              R"(bad value for key "heartbeat_url" at line 2: expected an http or https URL)")
        << bad;
    EXPECT_EQ(error_of("{\"alerts\": [\n{\"kind\": \"slack\",\n\"url\": \"" + std::string(bad) + "\"}]}"),
              R"(bad value for key "alerts[0].url" at line 3: expected an http or https URL)")
        << bad;
  }
}

TEST(OptionsParse, ChannelsNeedTheirKeys) {
  expect_errors({
      {"{\"alerts\": [\n  {\"kind\": \"json\", \"url\": \"https://a.example/x\"},\n"
       "  {\n    \"url\": \"https://a.example/y\"\n  }\n]}",
       R"(missing key "kind" in alerts[1] at line 3)"},
      {"{\"alerts\": [\n\n  {\"kind\": \"ntfy\"}]}", R"(missing key "url" in alerts[0] at line 3)"},
      {"{\"alerts\": [\n{\"kind\": \"ntfy\"}]}", R"(missing key "url" in alerts[0] at line 2)"},
      {"{\"alerts\": [{}]}", R"(missing key "kind" in alerts[0] at line 1)"},
      {"{\"alerts\": [\n  {\"kind\": \"telegram\", \"url\": \"https://api.telegram.org/botX/sendMessage\"}]}",
       R"(missing key "chat_id" in alerts[0] at line 2)"},
      {"{\"alerts\": [{\"kind\": \"json\", \"url\": \"https://a.example/x\"},\n"
       " {\"kind\": \"discord\",\n  \"chat_id\": \"5\",\n  \"url\": \"https://a.example/y\"}]}",
       R"(unexpected key "alerts[1].chat_id" at line 3: only telegram channels have a chat_id)"},
      // The kind may come last; the channel is judged once it is complete.
      {"{\"alerts\": [{\"chat_id\": \"5\", \"url\": \"https://a.example/y\", \"kind\": \"slack\"}]}",
       R"(unexpected key "alerts[0].chat_id" at line 1: only telegram channels have a chat_id)"},
  });
}

TEST(OptionsParse, TheFileAsAWhole) {
  expect_errors({
      {"[]", "the options file is not a JSON object"},
      {"[{\"tray_icon\": true}]", "the options file is not a JSON object"},
      {"\"tray_icon\"", "the options file is not a JSON object"},
      {"5", "the options file is not a JSON object"},
      {"1e400", "the options file is not a JSON object"},
      {"null", "the options file is not a JSON object"},
      {"", "the options file is empty"},
      {" \r\n\t", "the options file is empty"},
      {"\xEF\xBB\xBF", "the options file is empty"},
      {"{\n  \"tray_icon\": true,\n}", "invalid JSON at line 3: unexpected '}'; expected string literal"},
      {"\n{\"tray_icon\": 1}\n", R"(wrong type for key "tray_icon" at line 2: expected true or false)"},
      {"\n\n{\"tray_icon\": true,}", "invalid JSON at line 3: unexpected '}'; expected string literal"},
      {"{\n  \"tray_icon\": true\n  \"stall_minutes\": 5\n}",
       "invalid JSON at line 3: unexpected string literal; expected '}'"},
      {"{\n  \"tray_icon\": tru\n}", "invalid JSON at line 2: invalid literal"},
      {"{\n  \"tray_icon\": true\n", "invalid JSON at line 3: unexpected end of input; expected '}'"},
      {"{}\n{}", "invalid JSON at line 2: unexpected '{'; expected end of input"},
      {"{\"stall_minutes\": 01}", "invalid JSON at line 1: unexpected number literal; expected '}'"},
      {"{// a comment\n}", "invalid JSON at line 1: invalid literal"},
      {"{\n\"rig_name\": \"a\tb\"}", "invalid JSON at line 2: invalid string: control character U+0009 (HT) must "
                                     "be escaped to \\u0009 or \\t"},
      // Windows line ends count once.
      {"{\r\n  \"tray_icon\": true,\r\n  \"tray_lcon\": true\r\n}", R"(unknown key "tray_lcon" at line 3)"},
  });
}

TEST(OptionsParse, AByteOrderMarkIsAllowedAndInvalidUtf8IsNot) {
  const Options o = read_ok("\xEF\xBB\xBF{\"rig_name\": \"r\xC3\xA9\"}");
  EXPECT_EQ(o.rig_name, "r\xC3\xA9");
  EXPECT_EQ(error_of("\xEF\xBB\xBF{\n\"tray_icn\": true}"), R"(unknown key "tray_icn" at line 2)");
  expect_errors({
      {"{\"rig_name\": \"r\xC3(\"}", "the options file is not valid UTF-8"},
      {"{\"rig_name\": \"\xC0\xAF\"}", "the options file is not valid UTF-8"},           // overlong
      {"{\"rig_name\": \"\xED\xA0\x80\"}", "the options file is not valid UTF-8"},       // a surrogate
      {"{\"rig_name\": \"ok\"}\xFF", "the options file is not valid UTF-8"},             // outside a string
      {"\xEF\xBB{}", "the options file is not valid UTF-8"},                             // half a mark
      {"\xFF\xFE{", "the options file is not valid UTF-8"},                              // UTF-16's mark
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "invalid JSON at line 1: invalid literal"},         // two marks
      // A surrogate written as an escape is refused by the JSON reader itself.
      {"{\"rig_name\": \"\\ud800\"}",
       "invalid JSON at line 1: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
  });
}

TEST(OptionsParse, AtMostOneMebibyte) {
  std::string file = "{\"rig_name\": \"r\"}";
  file.resize(1024 * 1024, ' ');
  EXPECT_EQ(read_ok(file).rig_name, "r");
  file.push_back(' ');
  EXPECT_EQ(error_of(file), "the options file is larger than 1 MiB");
  // The mark counts as part of the file.
  std::string marked = "\xEF\xBB\xBF{}";
  marked.resize(1024 * 1024, '\n');
  EXPECT_EQ(read_ok(marked), Options{});
  marked.push_back('\n');
  EXPECT_EQ(error_of(marked), "the options file is larger than 1 MiB");
}

// --- secrets -----------------------------------------------------------------

// Each secret holds a word no error text has; a piece of it in an error
// means part of a secret got out.
const char* const kSecretWords[] = {"QZXW", "JVKQ", "WXJZ", "ZQJV"};

bool holds_secret_piece(const std::string& text) {
  for (std::string_view word : kSecretWords) {
    for (std::size_t i = 0; i + 2 <= word.size(); ++i) {
      if (text.find(word.substr(i, 2)) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(OptionsSecrets, NoErrorNamesTheValueOfASecret) {
  // One bad value of each secret key, each refused for its value.
  const Cases refused = {
      {one_key("heartbeat_url", "\"ftp://ping.example/QZXW\""),
       R"(bad value for key "heartbeat_url" at line 2: expected an http or https URL)"},
      {one_key("heartbeat_url", "\"https://ping.example/QZXW x\""),
       R"(bad value for key "heartbeat_url" at line 2: expected an http or https URL)"},
      {one_key("metrics_token", "\"JVKQ JVKQ\""),
       R"(bad value for key "metrics_token" at line 2: expected visible ASCII characters without spaces)"},
      {one_key("alerts", "[{\"kind\": \"slack\", \"url\": \"hooks.example/WXJZ\"}]"),
       R"(bad value for key "alerts[0].url" at line 2: expected an http or https URL)"},
      {one_key("alerts", "[{\"kind\": \"telegram\", \"url\": \"https://t.example/x\", \"chat_id\": \"ZQJV\"}]"),
       R"(bad value for key "alerts[0].chat_id" at line 2: expected a chat id: a number or an @name)"},
      {one_key("alerts", "[{\"kind\": \"discord\", \"url\": \"https://d.example/x\", \"chat_id\": \"@ZQJV\"}]"),
       R"(unexpected key "alerts[0].chat_id" at line 2: only telegram channels have a chat_id)"},
      // Syntax errors inside a secret: the parser's own text would quote it.
      {one_key("heartbeat_url", "\"https://ping.example/QZXW\n\""),
       "invalid JSON at line 2: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {one_key("heartbeat_url", "https://ping.example/QZXW"), "invalid JSON at line 2: invalid literal"},
      {one_key("metrics_token", "\"JVKQ\\q\""),
       "invalid JSON at line 2: invalid string: forbidden character after backslash"},
      {one_key("metrics_token", "\"JVKQ\\u12G4\""),
       "invalid JSON at line 2: invalid string: '\\u' must be followed by 4 hex digits"},
      {"{\"alerts\": [{\"kind\": \"json\", \"url\": \"https://h.example/WXJZ",
       "invalid JSON at line 1: invalid string: missing closing quote"},
      {"{\"alerts\": [{\"kind\": \"telegram\", \"chat_id\": @ZQJV}]}", "invalid JSON at line 1: invalid literal"},
      {"{\"heartbeat_url\": \"https://ping.example/QZXW\xC3\"}", "the options file is not valid UTF-8"},
  };
  for (const auto& [file, expected] : refused) {
    const std::string error = error_of(file);
    EXPECT_EQ(error, expected) << file;
    EXPECT_FALSE(holds_secret_piece(error)) << error;
  }
}

TEST(OptionsSecrets, NoDamageToAFileBringsASecretIntoTheError) {
  const std::string file = R"({
  "metrics_token": "JVKQ-JVKQ",
  "alerts": [
    {"kind": "discord", "url": "https://discord.example/api/webhooks/QZXW/QZXW"},
    {"kind": "telegram", "url": "https://api.telegram.example/botWXJZ/sendMessage", "chat_id": "@ZQJV_ZQJV"}
  ],
  "heartbeat_url": "https://user:QZXW@ping.example/QZXW"
})";
  ASSERT_TRUE(parse_options(file).ok());
  int refused = 0;
  // Cut short at every byte, and each byte replaced by characters that end
  // strings, values and keys early or late.
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    Result<Options> r = parse_options(file.substr(0, cut));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_FALSE(holds_secret_piece(r.error())) << cut << ": " << r.error();
    ++refused;
  }
  for (std::size_t at = 0; at < file.size(); ++at) {
    for (char c : {'"', '\n', '\\', '\x01', '}', ',', ':', ' ', 'x', '\x80'}) {
      std::string damaged = file;
      damaged[at] = c;
      Result<Options> r = parse_options(damaged);
      if (r.ok()) continue;
      ++refused;
      EXPECT_FALSE(holds_secret_piece(r.error())) << at << " '" << c << "': " << r.error();
    }
  }
  EXPECT_GT(refused, 2000);
}

// --- shown texts ---------------------------------------------------------------

TEST(OptionsTexts, EveryAcceptedUrlIsShownWithOnlyItsSchemeAndHost) {
  // The one redaction the log, the metrics and the alerts use.
  const std::string more = "/\xE2\x80\xA6";
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://discord.com/api/webhooks/123/SECRET", "https://discord.com"},
           {"https://user:SECRET@ntfy.example:8443/topic?auth=SECRET#y", "https://ntfy.example"},
           {"HTTP://Hooks.Example", "http://Hooks.Example"},
           {"http://[::1]:8080/hook", "http://[::1]"},
           {"https://hc-ping.com?uuid=SECRET", "https://hc-ping.com"}}) {
    Result<Options> read = parse_options("{\"heartbeat_url\": \"" + url + "\"}");
    ASSERT_TRUE(read.ok()) << url << ": " << read.error();
    EXPECT_EQ(platform::redacted_url(read.value().heartbeat_url), shown + more);
  }
  for (const char* unreadable : {"SECRET", "hooks.example/SECRET", "https://", "https:///SECRET", "://h/SECRET",
                                 "https://SECRET host/x", "https://h\nSECRET/", "1ttp://h/SECRET", "https://[SECRET]/x"}) {
    EXPECT_FALSE(parse_options("{\"heartbeat_url\": \"" + std::string(unreadable) + "\"}").ok()) << unreadable;
    EXPECT_EQ(platform::redacted_url(unreadable).find("SECRET"), std::string::npos) << unreadable;
  }
}

TEST(OptionsTexts, TheSummaryListsWhatIsOnInItsOrder) {
  Options o;
  EXPECT_EQ(options_summary(o), "stall watchdog 10 min, tray");
  o.stall_minutes = 0;
  o.tray_icon = false;
  EXPECT_EQ(options_summary(o), "everything off");
  o.tray_icon = true;
  EXPECT_EQ(options_summary(o), "tray");
  o = read_ok(R"({"metrics_listen": "[::1]:9100", "metrics_textfile": "C:\\m\\vorn.prom", "stall_minutes": 5,
                 "alerts": [{"kind": "json", "url": "http://a"}, {"kind": "ntfy", "url": "http://b"}],
                 "heartbeat_url": "https://hc-ping.com/SECRET", "heartbeat_interval_secs": 600, "tray_icon": false,
                 "metrics_token": "SECRET", "rig_name": "rig"})");
  EXPECT_EQ(options_summary(o),
            "metrics on [::1]:9100, metrics file C:\\m\\vorn.prom, 2 alert channel(s), heartbeat every 600 s, "
            "stall watchdog 5 min");
  o.alerts.resize(1);
  o.metrics_listen.clear();
  o.heartbeat_url.clear();
  EXPECT_EQ(options_summary(o), "metrics file C:\\m\\vorn.prom, 1 alert channel(s), stall watchdog 5 min");
  // The interval alone, without a URL, is no heartbeat.
  EXPECT_EQ(options_summary(read_ok(R"({"heartbeat_interval_secs": 60, "stall_minutes": 0, "tray_icon": false})")),
            "everything off");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OptionsDocs, TheShippedExampleHoldsEveryKeyWithEverythingOff) {
  const std::string example = source_file("docs/options.example.json");
  ASSERT_FALSE(example.empty());
  Result<Options> read = parse_options(example);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(options_summary(read.value()), "everything off");
  for (const char* key : {"rig_name", "metrics_listen", "metrics_token", "metrics_textfile", "alerts", "heartbeat_url",
                          "heartbeat_interval_secs", "stall_minutes", "restart_on_stall", "tray_icon",
                          "minimize_to_tray", "start_minimized", "tray_notifications"}) {
    EXPECT_NE(example.find("\"" + std::string(key) + "\":"), std::string::npos) << key;
  }
}

TEST(OptionsDocs, EveryOptionsExampleInTheUserGuideIsReadWithoutError) {
  // The guide's ```json blocks that begin with a key of the options file.
  const std::string guide = source_file("docs/USER-GUIDE.md");
  std::size_t examples = 0;
  for (std::size_t at = guide.find("```json\n"); at != std::string::npos; at = guide.find("```json\n", at + 1)) {
    const std::size_t start = at + 8, end = guide.find("```", start);
    ASSERT_NE(end, std::string::npos);
    const std::string block = guide.substr(start, end - start);
    const std::size_t quote = block.find('"');
    const std::string first_key = quote == std::string::npos ? "" : block.substr(quote + 1, block.find('"', quote + 1) - quote - 1);
    Result<Options> probe = parse_options("{\"" + first_key + "\": null}");
    if (!probe.ok() && probe.error().find("unknown key") != std::string::npos) continue;  // an alert's body, say
    ++examples;
    Result<Options> read = parse_options(block);
    EXPECT_TRUE(read.ok()) << read.error() << "\n" << block;
  }
  EXPECT_GE(examples, 1u);
}

}  // namespace
}  // namespace vorn
