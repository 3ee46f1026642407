/*
 * Decodes file and folder nodes from the server's JSON and checks the answers built from them. The
 * read side covers the object form, the array form, the field rules and the lookup of similar
 * keys. The write side goes through ipc_json::node, whose output has sorted keys and must read
 * back as an equal record. Listings have two routes, a JSON value that is dumped and text written
 * straight from the records, and the two must agree byte for byte. Most inputs are built from one
 * minimal node by adding members to it.
 */
#include "models/node.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"
#include "models/response.h"

namespace sk::models {
namespace {

// Holds just the required keys. Dropping any one of them makes the decode fail, so additions go
// through with() and do not change this text.
constexpr std::string_view kMinimal =
    R"({"id":"n1","type":"file","name":"a.txt","etag":"e1","can":{}})";

// What an empty can is answered as: each right is written out, with false for one that was not
// given, in sorted order.
constexpr std::string_view kAllFalse =
    R"({"create_children":false,"create_shortcut":false,"delete":false,"download":false,)"
    R"("move":false,"offline":false,"public_link":false,"read":false,"rename":false,)"
    R"("share":false,"write":false})";

// The minimal node with members added before its closing brace.
std::string with(std::string_view members) {
  // The new members go in at size() - 1, just before the last brace, with a comma in front. The
  // argument must therefore be a non-empty list of members without a leading or trailing comma.
  // Naming a key that the minimal node already has makes a duplicate, which some cases below use
  // on purpose.
  std::string s(kMinimal);
  s.insert(s.size() - 1, "," + std::string(members));
  return s;
}

TEST(NodeRecord, MinimalObjectLeavesEverythingElseEmpty) {
  auto n = json::from_json<Node>(kMinimal);
  ASSERT_TRUE(n) << n.error().text();
  // The type is not set here, so the comparison relies on a default Node being a file.
  Node expected;
  expected.id = "n1";
  expected.name = "a.txt";
  expected.etag = "e1";
  EXPECT_EQ(*n, expected);
}

TEST(NodeRecord, ReadsEveryField) {
  // title, color and kind at the end are not fields of the record and are skipped. The size is the
  // largest u64, which a signed or floating point reading would spoil.
  auto n = json::from_json<Node>(R"({
    "id":"n1","type":"folder","name":"Отчёты","parent_id":"p","storage_id":"s","etag":"e",
    "size":18446744073709551615,"modified_at":"2024-05-01T10:00:00+03:00",
    "created_at":"2024-05-01 10:00:00.5","version_id":"v","sha256":"ab","crc32":"0badf00d",
    "mime":"text/plain","owner":"o","locked_by":"l","labels":[{"title":"t"},["i",null,"red"]],
    "can":{"read":true,"delete":true},"web_url":"https://x/n1","favorite":false,
    "shortcut":{"target_id":"t1"},"recipients":[1,"x"],"public_links":[],"team":{"id":7},
    "children_count":3,"path":"/a","owner_name":"Ольга","versions_count":2,
    "created_by":{"name":"a"},"modified_by":{"name":"b"},"tags":[{"id":"g"}],
    "grif":{"code":"c"},"comments_count":4,"views_count":5,"title":"x","color":"y","kind":"z"})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->type, NodeKind::folder);
  EXPECT_EQ(n->size, UINT64_MAX);
  // Offsets are applied on reading, so 10:00 at +03:00 is held as 07:00 UTC. The next value has a
  // space for the T and no offset; it is taken as UTC, and its .5 becomes 500000000 nanoseconds.
  EXPECT_EQ(n->modified_at, Timestamp::from_civil(2024, 5, 1, 7, 0, 0));
  EXPECT_EQ(n->created_at, Timestamp::from_civil(2024, 5, 1, 10, 0, 0, 500000000));
  ASSERT_EQ(n->labels.size(), 2u);
  // A label may be an object or an array of id, title and color, and both may stand in one list.
  EXPECT_EQ(n->labels[0], (Label{std::nullopt, "t", std::nullopt}));
  EXPECT_EQ(n->labels[1], (Label{"i", std::nullopt, "red"}));
  EXPECT_TRUE(n->can.read);
  // The JSON key is "delete", a reserved word in C++, so the member is called remove.
  EXPECT_TRUE(n->can.remove);
  EXPECT_FALSE(n->can.write);
  EXPECT_EQ(n->favorite, false);
  EXPECT_EQ(json::dump(*n->shortcut), R"({"target_id":"t1"})");
  // Recipients may be of mixed types, here a number and a string.
  EXPECT_EQ(n->recipients->size(), 2u);
  EXPECT_TRUE(n->public_links->empty());
  EXPECT_EQ(n->tags.size(), 1u);
  EXPECT_EQ(n->views_count, 5u);
}

TEST(NodeRecord, FieldRules) {
  struct Case {
    std::string input;
    std::string_view message;
  };
  // Null is fine for optional fields but not for labels, tags or can. A repeated key is refused
  // even when its first value was null, so being seen is tracked apart from holding a value. The
  // kind {"folder":null} is another accepted spelling of "folder". For modified_at an empty string
  // passes while a date without a time fails with the time parser's own message.
  const Case cases[] = {
      {R"({"id":"n1","type":"file","name":"a","can":{}})", "missing field `etag`"},
      {R"({"id":"n1","type":"file","can":{}})", "missing field `name`"},
      {R"({"id":"n1","type":"file","name":"a","etag":"e"})", "missing field `can`"},
      {R"({"id":"n1","type":"disk","name":"a","etag":"e","can":{}})",
       "unknown variant `disk`, expected `file` or `folder`"},
      {R"({"id":"n1","type":{"folder":null},"name":"a","etag":"e","can":{}})", "ok"},
      {R"({"id":"n1","kind":"file","name":"a","etag":"e","can":{}})", "missing field `type`"},
      {with(R"("size":null)"), "ok"},
      {with(R"("size":-1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("size":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"("crc32":12345)"), "invalid type: integer `12345`, expected a string"},
      {with(R"("labels":null)"), "invalid type: null, expected a sequence"},
      {with(R"("labels":[null])"), "invalid type: null, expected struct Label"},
      {with(R"("tags":null)"), "invalid type: null, expected a sequence"},
      {with(R"("recipients":null,"favorite":null,"team":null,"shortcut":null)"), "ok"},
      {with(R"("modified_at":"")"), "ok"},
      {with(R"("modified_at":"2024-05-01")"), "время не разобралось: 2024-05-01"},
      {with(R"("name":"b")"), "duplicate field `name`"},
      {with(R"("parent_id":null,"parent_id":"p")"), "duplicate field `parent_id`"},
      {with(R"("team":null,"team":1)"), "duplicate field `team`"},
      {R"({"id":"n1","type":"file","name":"a","etag":"e","can":null})",
       "invalid type: null, expected struct Capabilities"},
      {with(R"("can":{"read":null})"), "duplicate field `can`"},
      {"5", "invalid type: integer `5`, expected struct Node"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::decode_message<Node>(c.input), c.message) << c.input;
}

TEST(NodeRecord, RightsAndLabels) {
  // Puts the given text in as the value of can, so that it is decoded as part of a whole node. The
  // checks below compare message, which unlike text() carries no position.
  auto rights = [](std::string_view can) {
    return json::from_json<Node>(R"({"id":"n","type":"file","name":"a","etag":"e","can":)" +
                                 std::string(can) + "}");
  };
  auto n = rights(R"({"read":true,"admin":true})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->can, (Capabilities{.read = true}));
  EXPECT_EQ(rights(R"({"read":null})").error().message, "invalid type: null, expected a boolean");
  EXPECT_EQ(rights("[]")->can, Capabilities{});
  // Positions 0 and 2 are read and write; those after the end of the array stay false.
  EXPECT_EQ(rights("[true,false,true]")->can, (Capabilities{.read = true, .write = true}));
  // There are eleven rights, so twelve elements are one too many. The surplus is reported as
  // trailing characters, not as a wrong length.
  std::string twelve = "[true";
  for (int i = 1; i < 12; ++i) twelve += ",true";
  EXPECT_EQ(rights(twelve + "]").error().message, "trailing characters");
  EXPECT_EQ(rights("5").error().message, "invalid type: integer `5`, expected struct Capabilities");
  EXPECT_EQ(json::from_json<Label>("7").error().message,
            "invalid type: integer `7`, expected struct Label");
  EXPECT_EQ(json::from_json<Label>(R"(["a","b","c","d"])").error().message, "trailing characters");
}

// Keys alike in their first eight bytes or more, keys that begin another key, and one that differs
// from a field's only by a NUL after it, in a server's sorted order and backwards.
TEST(NodeRecord, KeysThatShareTheirFirstBytesFindTheirOwnFields) {
  const std::vector<std::string_view> members = {
      R"("can":{"read":true,"rename":true})",
      R"("created_at":"2024-01-02T03:04:05Z")",
      R"("created_by":{"name":"c"})",
      R"("etag":"e")",
      R"("id":"n1")",
      R"("id\u0000":"other")",
      R"("modified":"skipped")",
      R"("modified_at":"2024-06-07T08:09:10Z")",
      R"("modified_by":{"name":"m"})",
      R"("name":"a")",
      R"("owner":"o")",
      R"("owner_name":"On")",
      R"("type":"file")",
      R"("version_id":"v")",
      R"("versions_count":3)",
  };
  // Both orders must give the same record, so a lookup that guesses the next field from the last
  // one cannot rely on sorted input.
  for (const bool backwards : {false, true}) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) text += ',';
      text += members[backwards ? members.size() - 1 - i : i];
    }
    text += '}';
    auto n = json::from_json<Node>(text);
    ASSERT_TRUE(n) << text << ": " << n.error().text();
    EXPECT_EQ(n->id, "n1");
    EXPECT_EQ(n->can, (Capabilities{.read = true, .rename = true}));
    EXPECT_EQ(n->owner, "o");
    EXPECT_EQ(n->owner_name, "On");
    EXPECT_EQ(n->version_id, "v");
    EXPECT_EQ(n->versions_count, 3u);
    EXPECT_EQ(n->created_by->dump(), R"({"name":"c"})");
    EXPECT_EQ(n->modified_by->dump(), R"({"name":"m"})");
    // The two times differ, so an exchange of these fields would fail the comparison below.
    ASSERT_TRUE(n->created_at && n->modified_at);
    EXPECT_LT(*n->created_at, *n->modified_at);
  }
}

// The array form: positions 0, 1, 2, 3, 5 and 16 may not be left off.
TEST(NodeRecord, PositionalForm) {
  // Builds the first n positions with the plainest value each accepts. Position 1 is the type and
  // 16 the rights; 15 and 29 are labels and tags, which refuse null and so get empty lists.
  // Positions 0, 2 and 5 are the id, name and etag strings.
  auto array_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      if (i == 1)
        s += "\"folder\"";
      else if (i == 16)
        s += "{\"read\":true}";
      else if (i == 15 || i == 29)
        s += "[]";
      else if (i == 0 || i == 2 || i == 5)
        s += "\"x\"";
      else
        s += "null";
    }
    return s + "]";
  };
  // Seventeen elements end just after position 16, the last one required, so the sixteen that
  // follow take their defaults.
  auto n = json::from_json<Node>(array_of(17));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->type, NodeKind::folder);
  EXPECT_FALSE(n->parent_id);
  EXPECT_TRUE(n->can.read);
  EXPECT_TRUE(json::from_json<Node>(array_of(33)));
  // Column 14 is the closing bracket of ["x","folder"], where the third element was expected.
  EXPECT_EQ(json::from_json<Node>(array_of(2)).error().text(),
            "invalid length 2, expected struct Node with 33 elements at line 1 column 14");
  // With three elements the parent is missing. It may be null but not left off in this form, so
  // the length reported is 3.
  EXPECT_EQ(test::decode_message<Node>(array_of(3)),
            "invalid length 3, expected struct Node with 33 elements");
  // The reported length is the index of the first required position not found, not the number of
  // elements. Four elements leave out position 4, which has a default, and fail at position 5, the
  // etag.
  EXPECT_EQ(test::decode_message<Node>(array_of(4)),
            "invalid length 5, expected struct Node with 33 elements");
  EXPECT_EQ(test::decode_message<Node>(array_of(16)),
            "invalid length 16, expected struct Node with 33 elements");
  EXPECT_EQ(test::decode_message<Node>(array_of(34)), "trailing characters");
}

TEST(NodeAnswer, MinimalNodeHasTheEighteenKeysInByteOrder) {
  auto n = json::from_json<Node>(kMinimal);
  ASSERT_TRUE(n);
  // Eighteen keys are written whatever the node holds, with null for an absent value. Further keys
  // appear only when there is something to put in them.
  std::string text = json::dump(ipc_json::node(*n));
  EXPECT_EQ(text, R"({"can":)" + std::string(kAllFalse) +
                      R"(,"crc32":null,"created_at":null,"etag":"e1","id":"n1","labels":[],)"
                      R"("locked_by":null,"mime":null,"modified_at":null,"name":"a.txt",)"
                      R"("owner":null,"parent_id":null,"sha256":null,"size":null,)"
                      R"("storage_id":null,"type":"file","version_id":null,"web_url":null})");
  // Nulls in the answer read as absent fields, so nothing is gained or lost on the way back.
  auto back = json::from_json<Node>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *n);
}

TEST(NodeAnswer, FullNodeWritesAllKeysAndReadsBackEqual) {
  // Zero, false and an empty public_links are present values here and must not be dropped as if
  // absent.
  auto n = json::from_json<Node>(with(
      R"("parent_id":"p","storage_id":"s","size":0,"modified_at":"2024-05-01T10:00:00Z",)"
      R"("created_at":"2024-05-01T10:00:00.000001Z","version_id":"v","sha256":"h","crc32":"c",)"
      R"("mime":"m","owner":"o","locked_by":"l","labels":[{"title":"t"}],"web_url":"w",)"
      R"("favorite":false,"shortcut":{"z":1,"a":[2.5,null]},"recipients":[{"b":1,"a":2}],)"
      R"("public_links":[],"team":"t","children_count":1,"path":"/p","owner_name":"on",)"
      R"("versions_count":2,"created_by":{"name":"c"},"modified_by":{"name":"m"},)"
      R"("tags":[{"id":"g"}],"grif":{"code":"s"},"comments_count":3,"views_count":4)"));
  ASSERT_TRUE(n) << n.error().text();
  auto a = ipc_json::node(*n);
  // The names are joined into one string, so that a missing, added or misplaced key shows in a
  // single comparison of the 33.
  std::string keys;
  for (const auto& [k, v] : a.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "can children_count comments_count crc32 created_at created_by etag favorite grif id "
            "labels locked_by mime modified_at modified_by name owner owner_name parent_id path "
            "public_links recipients sha256 shortcut size storage_id tags team type version_id "
            "versions_count views_count web_url ");
  std::string text = json::dump(a);
  // Times are written in UTC with +00:00 in place of Z. The fraction is left out for whole seconds
  // and takes six digits for a microsecond.
  EXPECT_NE(text.find(R"("modified_at":"2024-05-01T10:00:00+00:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at":"2024-05-01T10:00:00.000001+00:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("labels":[{"color":null,"id":null,"title":"t"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("favorite":false)"), std::string::npos);
  // Free-form values are kept as JSON but their keys are sorted on writing, at each depth; the
  // order of arrays stays.
  EXPECT_NE(text.find(R"("shortcut":{"a":[2.5,null],"z":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("recipients":[{"a":2,"b":1}])"), std::string::npos);
  EXPECT_NE(text.find(R"("public_links":[])"), std::string::npos);
  auto back = json::from_json<Node>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *n);
}

TEST(NodeAnswer, KeysLeftOutOrPresentByWhatTheNodeHolds) {
  auto answer_of = [](std::string_view members) {
    return ipc_json::node(*json::from_json<Node>(with(members)));
  };
  // An empty tags list leaves no key, while labels are written even when empty. Tags hold any
  // JSON, so a bare 7 counts as one.
  EXPECT_FALSE(answer_of(R"("tags":[])").contains("tags"));
  EXPECT_EQ(answer_of(R"("tags":[7])")["tags"].size(), 1u);
  EXPECT_FALSE(answer_of(R"("favorite":null)").contains("favorite"));
  // Half a second is written with three digits, .500, not with the one it was read from.
  EXPECT_EQ(json::dump(answer_of(R"("modified_at":"2024-05-01T10:00:00.5Z")")["modified_at"]),
            R"("2024-05-01T10:00:00.500+00:00")");
}

TEST(NodeAnswer, AsSentCarriesUndeclaredKeysAndKeepsTheDeclaredOnesAsRead) {
  // Mixes keys the record knows (web_url, modified_at, favorite) with four it does not:
  // colleague_url, owner_is_me, extra and title.
  const std::string body =
      with(R"("colleague_url":"https://s/c/1","web_url":"https://s/w/1","owner_is_me":true,)"
           R"("extra":{"b":[1,null]},"modified_at":"2024-05-01T10:00:00Z","favorite":null,)"
           R"("title":"t")");
  auto n = json::from_json<Node>(body);
  // The same text is parsed twice, once as the record and once as plain JSON, since the record has
  // nowhere to keep unknown keys.
  auto sent = json::parse_any(body);
  ASSERT_TRUE(n && sent);
  auto a = ipc_json::node(SentNode{*n, *sent});
  EXPECT_EQ(a["colleague_url"], "https://s/c/1");
  EXPECT_EQ(a["owner_is_me"], true);
  EXPECT_EQ(json::dump(a["extra"]), R"({"b":[1,null]})");
  EXPECT_EQ(a["title"], "t");
  // Declared keys come from the record: its time form, and no key for a null it left out.
  EXPECT_EQ(a["web_url"], "https://s/w/1");
  EXPECT_EQ(a["modified_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_FALSE(a.contains("favorite"));
  auto plain = ipc_json::node(*n);
  // Each key of the plain answer must be there with the same value, so the sent text may add keys
  // but not replace them. The size then allows exactly the four unknown ones.
  for (const auto& [k, v] : plain.items()) EXPECT_EQ(a[k], v) << k;
  EXPECT_EQ(a.size(), plain.size() + 4);

  // The array form names no keys of its own.
  const std::string positional = R"(["n1","file","a",null,null,"e",null,null,null,null,null,)"
                                 R"(null,null,null,null,[],{}])";
  auto p = json::from_json<Node>(positional);
  auto p_sent = json::parse_any(positional);
  ASSERT_TRUE(p && p_sent);
  // With no key names in the sent array there is nothing to add, and the answer is that of the
  // record alone.
  EXPECT_EQ(ipc_json::node(SentNode{*p, *p_sent}), ipc_json::node(*p));
}

TEST(NodeAnswer, ListsAndPages) {
  auto a = json::from_json<Node>(kMinimal);
  // Rights given as an empty array read the same as an empty object.
  auto b = json::from_json<Node>(R"({"id":"n2","type":"folder","name":"b","etag":"e","can":[]})");
  ASSERT_TRUE(a && b);
  auto list = ipc_json::node_list({*a, *b});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "n1");
  EXPECT_EQ(list[1]["type"], "folder");
  EXPECT_EQ(json::dump(ipc_json::node_list({})), "[]");

  // The last page still has the next_cursor key, with null.
  EXPECT_EQ(json::dump(ipc_json::page({})), R"({"items":[],"next_cursor":null})");
  auto page = ipc_json::page({{*b}, "c2"});
  EXPECT_EQ(page["next_cursor"], "c2");
  EXPECT_EQ(page["items"][0]["id"], "n2");
}

}  // namespace
// The listing written straight from the records is byte for byte the dump of its answer value:
// every kind of field, absent and present, texts that need escapes, and non-Latin text.
TEST(NodeAnswer, ListingTextIsTheDumpOfItsValue) {
  // Four nodes: the minimal one, one with the optional fields set, one whose texts need escapes,
  // and one in the array form with empty rights. Quotes, backslashes and control characters must
  // be escaped alike by both writers, while the slash, Cyrillic and the emoji stay as they are.
  const std::string sources[] = {
      std::string(kMinimal),
      with(R"("parent_id":"p","storage_id":"s","size":18446744073709551615,)"
           R"("modified_at":"2024-05-01T10:00:00.5+03:00","created_at":"2024-05-01 10:00:00",)"
           R"("version_id":"v","sha256":"h","crc32":"c","mime":"text/plain","owner":"o",)"
           R"("locked_by":"l","labels":[{"title":"t"},["i",null,"red"]],"web_url":"https://x/1",)"
           R"("favorite":true,"shortcut":{"z":1,"a":[2.5,null,-3,"\u00e9"]},)"
           R"("recipients":[{"b":1,"a":2},"x"],"public_links":[],"team":"t","children_count":0,)"
           R"("path":"/Отчёты/2024","owner_name":"Ольга","versions_count":2,)"
           R"("created_by":{"name":"c"},"modified_by":{"name":"m"},"tags":[{"id":"g"}],)"
           R"("grif":{"code":"s"},"comments_count":3,"views_count":4)"),
      R"({"id":"n\"2\"","type":"folder","name":"Отчёт \"Q1\"\\\n\t\u0001\u001f/😀.txt",)"
      R"("etag":"","size":0,"can":{"read":true,"delete":true,"public_link":true},)"
      R"("favorite":false,"tags":[],"labels":[]})",
      R"(["n3","file","a",null,null,"e",null,null,null,null,null,null,null,null,null,[],[]])",
  };
  std::vector<Node> nodes;
  for (const std::string& source : sources) {
    auto n = json::from_json<Node>(source);
    ASSERT_TRUE(n) << source << ": " << n.error().text();
    // Each node is compared alone first, so a failure names its source. The node is moved into the
    // vector only after both writers have used it.
    EXPECT_EQ(ipc_json::node_list_text({*n}), json::dump(ipc_json::node_list({*n}))) << source;
    nodes.push_back(std::move(*n));
  }
  // The whole list adds what a single node cannot show, the commas between nodes.
  const std::string text = ipc_json::node_list_text(nodes);
  EXPECT_EQ(text, json::dump(ipc_json::node_list(nodes)));
  EXPECT_EQ(ipc_json::node_list_text({}), "[]");
  // Written a batch at a time, as a listing's pages come, empty batches among them: the same
  // bytes.
  ipc_json::NodeListText batched;
  // An empty batch between two full ones must not leave a stray comma behind. finish() is called
  // on a moved batched, which is not used after that.
  batched.add({nodes[0]});
  batched.add({});
  batched.add({nodes[1], nodes[2]});
  batched.add({nodes[3]});
  EXPECT_EQ(std::move(batched).finish(), text);
  EXPECT_EQ(ipc_json::NodeListText().finish(), "[]");
  // The first node as it was always written.
  EXPECT_EQ(text.substr(0, text.find("},{") + 1),
            R"([{"can":)" + std::string(kAllFalse) +
                R"(,"crc32":null,"created_at":null,"etag":"e1","id":"n1","labels":[],)"
                R"("locked_by":null,"mime":null,"modified_at":null,"name":"a.txt",)"
                R"("owner":null,"parent_id":null,"sha256":null,"size":null,)"
                R"("storage_id":null,"type":"file","version_id":null,"web_url":null})");
  EXPECT_NE(text.find(R"("name":"Отчёт \"Q1\"\\\n\t\u0001\u001f/😀.txt")"), std::string::npos);
  // And the reply line around it.
  EXPECT_EQ(models::reply_line_of_written(text),
            models::reply_line(models::Response::success(ipc_json::node_list(nodes))));
}

}  // namespace sk::models
