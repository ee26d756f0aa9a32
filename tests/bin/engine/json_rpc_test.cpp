/*
 * Feeds JSON-RPC text to the dispatcher and checks the reply text, the job queue and the
 * subscriber registry, with no socket or engine worker involved. A request goes through
 * handle_text() to the registered RpcHandler, which queues jobs or records subscriptions; the
 * tests then look at what was left behind. The ConnectionContext passed with each call stands for
 * one connection, so a second context plays another client. GoogleTest builds a new fixture for
 * each test, which is why queues start out empty and subscription ids start at 0.
 */
#include "bin/engine/json_rpc.hpp"

#include <gtest/gtest.h>

#include "bin/engine/rpc_handler.hpp"

namespace engine::server {
namespace {

using nlohmann::json;

// Wires a handler and a dispatcher to a real queue and registry. Tests go through reply() when the
// parsed value is enough, and call handle_text() directly when the exact text, a missing reply or
// another connection matters.
class JsonRpcTest : public ::testing::Test {
 protected:
  JsonRpcTest() : handler_(jobs_, registry_) { handler_.register_with(dispatcher_); }

  // The next queued job's message, taken as the engine worker takes it; nothing when none waits.
  std::optional<EngineMessage> next_job() {
    // Checked first, so that an empty queue is an ordinary result and pop() is not reached without
    // a job.
    if (jobs_->queued() == 0) return std::nullopt;
    auto job = jobs_->pop();
    // No worker runs the job here, so it is reported as over as soon as it is taken.
    jobs_->finished();
    return std::move(job->message);
  }

  json reply(const std::string& text) {
    // handle_text() gives nothing when no answer is due, as for a notification; that becomes a
    // null json here. Parsing also turns large integers into doubles, so tests about exact digits
    // must not use this helper.
    auto out = dispatcher_.handle_text(text, context_);
    return out ? json::parse(*out) : json();
  }

  // Members are built in declaration order, and handler_ is constructed from jobs_ and registry_.
  // Both must therefore stay declared above it.
  std::shared_ptr<SubscriberRegistry> registry_ = std::make_shared<SubscriberRegistry>();
  std::shared_ptr<JobQueue> jobs_ = std::make_shared<JobQueue>([](const QueuedJob&) {});
  RpcHandler handler_;
  JsonRpcDispatcher dispatcher_;
  ConnectionContext context_;
};

TEST_F(JsonRpcTest, StandardErrors) {
  // The rows go from text that does not parse, through well-formed JSON that is not a valid
  // request, to a valid request for an unknown method. The last one differs from the real name by
  // a single letter's case, so method names are case-sensitive.
  struct Case {
    const char* request;
    int code;
    const char* message;
  } cases[] = {
      {"{", -32700, "Parse error"},
      {"[]", -32600, "Invalid request"},
      {R"({"id":1,"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"1.0","id":1,"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":1,"method":"getversion"})", -32601, "Method not found"},
  };
  for (const auto& c : cases) {
    json r = reply(c.request);
    EXPECT_EQ(r["error"]["code"], c.code) << c.request;
    EXPECT_EQ(r["error"]["message"], c.message) << c.request;
    EXPECT_EQ(r["jsonrpc"], "2.0");
  }
}

TEST_F(JsonRpcTest, DeepNestingIsRefusedBeforeParsing) {
  // Five million open brackets would take a recursive parser just as many levels deep and could
  // exhaust its stack.
  std::string deep(5'000'000, '[');
  json r = reply(R"({"jsonrpc":"2.0","id":1,"method":"getVersion","params":)" + deep);
  EXPECT_EQ(r["error"]["code"], -32700);
  // Brackets inside a string do not count: the object, the array and the array within it make 3,
  // and the four in "[[[[" add nothing.
  EXPECT_EQ(json_nesting_depth(R"({"a":"[[[[","b":[[1]]})"), 3u);
}

TEST_F(JsonRpcTest, BatchesAndNotifications) {
  json r = reply(R"([{"jsonrpc":"2.0","id":1,"method":"getVersion"},)"
                 R"({"jsonrpc":"2.0","method":"getVersion"},)"
                 R"({"jsonrpc":"2.0","id":"x","method":"nope"}, 5])");
  ASSERT_TRUE(r.is_array());
  // Four elements give three answers, since the second is a notification. The answers keep the
  // order of the requests, so r[1] belongs to the third element and r[2] to the bare 5.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["result"], "0.6.5");
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[1]["error"]["code"], -32601);
  EXPECT_EQ(r[1]["id"], "x");
  EXPECT_EQ(r[2]["error"]["code"], -32600);
  EXPECT_FALSE(dispatcher_.handle_text(R"({"jsonrpc":"2.0","method":"getVersion"})", context_));
  // A batch made up of notifications gets no reply at all, not an empty array.
  EXPECT_FALSE(dispatcher_.handle_text(
      R"([{"jsonrpc":"2.0","method":"loadImage","params":["a.png"]}])", context_));
  // A notification still does its work.
  auto message = next_job();
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<LoadImage>(*message).image_path, "a.png");
}

TEST_F(JsonRpcTest, RejectedParamsEnqueueNothing) {
  json r = reply(R"({"jsonrpc":"2.0","id":1,"method":"loadImage"})");
  EXPECT_EQ(r["error"]["message"],
            "Invalid params: invalid type: null, expected struct LoadImageParams.");
  // This error has no data member, unlike the one below, which returns the unexpected params as a
  // string.
  EXPECT_FALSE(r["error"].contains("data"));
  EXPECT_FALSE(next_job());
  // A method without parameters refuses even an empty object; leaving params out is the accepted
  // form.
  r = reply(R"({"jsonrpc":"2.0","id":2,"method":"getVersion","params":{}})");
  EXPECT_EQ(r["error"]["message"], "Invalid parameters: No parameters were expected");
  EXPECT_EQ(r["error"]["data"], "{}");
}

TEST_F(JsonRpcTest, EachConnectionQueuesAtMostSixteenJobsAndCancelsOnlyItsOwn) {
  const std::string load = R"({"jsonrpc":"2.0","id":1,"method":"loadImage","params":["a.png"]})";
  const std::string cancel = R"({"jsonrpc":"2.0","id":2,"method":"cancelProcessing"})";
  // With nothing queued there is nothing to cancel, and the result says so with false.
  EXPECT_EQ(reply(cancel)["result"], false);
  context_.id = 7;
  // Fills the connection's limit exactly, so that the next load is the first one refused.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(reply(load)["result"].is_null());
  const json refused = reply(load);
  EXPECT_EQ(refused["error"]["code"], -32006);
  EXPECT_EQ(refused["error"]["message"], "Too many queued jobs (limit 16)");
  // The refused load was not queued.
  EXPECT_EQ(jobs_->queued(), 16u);

  // Another connection's cancel touches none of them; its own limit is separate.
  ConnectionContext other;
  other.id = 8;
  auto other_reply = dispatcher_.handle_text(cancel, other);
  EXPECT_EQ(json::parse(*other_reply)["result"], false);
  EXPECT_TRUE(json::parse(*dispatcher_.handle_text(load, other))["result"].is_null());

  EXPECT_EQ(reply(cancel)["result"], true);
  // The queue held 16 jobs of connection 7 and one of connection 8. The cancel removed the 16,
  // which also makes room for the load that follows.
  EXPECT_EQ(jobs_->queued(), 1u);
  EXPECT_TRUE(reply(load)["result"].is_null());
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":3,"method":"cancelProcessing","params":{}})")["error"]
                                                                                        ["message"],
            "Invalid parameters: No parameters were expected");
}

TEST_F(JsonRpcTest, BatchesLongerThanTheLimitAreRefusedWhole) {
  // Joins n copies of a request with commas into an array: n = 2 and "1" give "[1,1]".
  auto batch = [](std::size_t n, const std::string& request) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + request;
    return text + "]";
  };
  const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"getVersion"})";
  const std::string load = R"({"jsonrpc":"2.0","id":2,"method":"loadImage","params":["a.png"]})";
  const std::string notify = R"({"jsonrpc":"2.0","method":"loadImage","params":["a.png"]})";
  const std::string refusal =
      R"j({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch too large (limit 100)"},"id":null})j";

  // A batch of exactly the limit is answered in full. One element more gets a single error object
  // with a null id, not an array of errors.
  EXPECT_EQ(reply(batch(kMaxBatchLength, version)).size(), kMaxBatchLength);
  for (const std::string& request : {load, notify}) {
    // The refusal is sent even for a batch of notifications, which would otherwise be answered
    // with silence.
    EXPECT_EQ(dispatcher_.handle_text(batch(kMaxBatchLength + 1, request), context_), refusal);
    EXPECT_FALSE(next_job()) << "a request of a refused batch ran";
  }
  // Refused whatever its elements are, however many.
  EXPECT_EQ(dispatcher_.handle_text(batch(kMaxBatchLength + 1, "1"), context_), refusal);
  // Far above the limit and made of elements that are not requests, yet the answer is the one
  // refusal and not 100,000 errors.
  EXPECT_EQ(dispatcher_.handle_text(batch(100'000, "[]"), context_), refusal);
  // Text that is not JSON stays a parse error, wherever the fault is.
  for (const std::string& broken :
       {batch(kMaxBatchLength + 1, version).substr(1), batch(kMaxBatchLength + 1, version) + "]",
        "[" + batch(kMaxBatchLength + 1, "1").substr(1, 250) + "}"}) {
    // The three texts lack the opening bracket, have one closing bracket too many, and end in a
    // stray brace. In the third, 101 ones, 100 commas and 2 brackets make 203 characters, so
    // substr(1, 250) stops at the end of the batch and the brace follows a complete array.
    EXPECT_EQ(reply(broken)["error"]["code"], kParseError) << broken.substr(0, 60);
  }
}

TEST_F(JsonRpcTest, IntegerIdsBeyond64BitsComeBackAsSent) {
  const std::string digits30 = "123456789012345678901234567890";
  // One digit, 298 more and a last one make 300, still within a double's range of about 1.8e308.
  // The 310 digits used further down are beyond it.
  const std::string digits300 = "9" + std::string(298, '8') + "7";
  // An integer that fits neither 64-bit type would become a double when parsed and lose digits, so
  // it has to come back as it was written. The same digits followed by ".0" or "e0" are not an
  // integer and do come back rounded, as 1.2345678901234568e+29.
  struct Case {
    std::string id;        // as sent
    std::string expected;  // as it comes back
  } cases[] = {
      {digits30, digits30},
      {"-" + digits30, "-" + digits30},
      {digits300, digits300},
      {"18446744073709551616", "18446744073709551616"},  // one past u64
      {"-9223372036854775809", "-9223372036854775809"},  // one past i64
      {"18446744073709551615", "18446744073709551615"},  // u64 as it always was
      {"-0", "0"},                                       // small integers as they always were
      {"1.0", "1.0"},                                    // and numbers that are not integers
      {"1e3", "1000.0"},
      {digits30 + ".0", "1.2345678901234568e+29"},
      {digits30 + "e0", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    const auto text = [&](const std::string& method) {
      return R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":")" + method + R"("})";
    };
    // Compared as text, because parsing the reply would round a long id and hide lost digits. The
    // error reply below is checked too, so both kinds of answer must keep the id.
    EXPECT_EQ(dispatcher_.handle_text(text("getVersion"), context_),
              R"({"jsonrpc":"2.0","result":"0.6.5","id":)" + c.expected + "}")
        << c.id;
    EXPECT_EQ(dispatcher_.handle_text(text("nope"), context_),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":)" +
                  c.expected + "}")
        << c.id;
  }

  // In a batch each request keeps its own; invalid requests too; notifications answer nothing.
  EXPECT_EQ(
      dispatcher_.handle_text(
          R"([{"jsonrpc":"2.0","id":)" + digits30 + R"(,"method":"getVersion"},)" +
              R"({"jsonrpc":"2.0","method":"getVersion"},)" +
              R"({"jsonrpc":"2.0","id":7,"method":"getVersion"},)" + R"(5,)" +
              R"({"jsonrpc":"1.0","id":)" + digits300 + R"(,"method":"getVersion"}])",
          context_),
      R"([{"jsonrpc":"2.0","result":"0.6.5","id":)" + digits30 + "}," +
          R"({"jsonrpc":"2.0","result":"0.6.5","id":7},)" +
          R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null},)" +
          R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":)" +
          digits300 + "}]");

  // The last "id" member counts, as in the parsed value.
  const std::string head = R"({"jsonrpc":"2.0","method":"getVersion",)";
  // Each entry ends with the brace that closes the object opened in head. The first three put a
  // long integer before an ordinary id, so the saved digits must not replace the later value; the
  // fourth has them the other way round.
  const std::pair<std::string, std::string> duplicates[] = {
      {R"("id":)" + digits30 + R"(,"id":5})", "5"},
      {R"("id":)" + digits30 + R"(,"id":1.5})", "1.5"},
      {R"("id":)" + digits30 + R"(,"id":1e30})", "1e+30"},
      {R"("id":5,"id":)" + digits30 + "}", digits30},
      {R"("id":)" + digits30 + R"(,"extra":{"id":1.5}})", digits30},  // not a request's id
  };
  for (const auto& [members, id] : duplicates) {
    EXPECT_EQ(dispatcher_.handle_text(head + members, context_),
              R"({"jsonrpc":"2.0","result":"0.6.5","id":)" + id + "}")
        << members;
  }
  // The last id is an array and so invalid. The reply carries null and does not fall back to the
  // valid id before it.
  EXPECT_EQ(dispatcher_.handle_text(head + R"("id":)" + digits30 + R"(,"id":[1]})", context_),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})");

  // Beyond a double's range: the parse error it always was.
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":)" + std::string(310, '1') + R"(,"method":"getVersion"})"),
      json::parse(
          R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"));

  // Only the request's id: numbers elsewhere decode as they always did.
  EXPECT_EQ(dispatcher_.handle_text(R"({"jsonrpc":"2.0","id":1,"method":"generateThumbnail",)"
                                    R"("params":{"thumbnail_width":)" +
                                        digits30 + "}}",
                                    context_),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: invalid type: )"
            R"(floating point `1.2345678901234568e+29`, expected u64."},"id":1})");
  // A member named id inside params is not the request's id, so it is rounded like other numbers,
  // as the echoed data shows.
  EXPECT_EQ(dispatcher_.handle_text(R"({"jsonrpc":"2.0","id":1,"method":"getVersion",)"
                                    R"("params":{"id":)" +
                                        digits30 + "}}",
                                    context_),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid parameters: No )"
            R"(parameters were expected","data":"{\"id\":1.2345678901234568e+29}"},"id":1})");
}

TEST_F(JsonRpcTest, SubscriptionsPerConnectionAreLimited) {
  const std::string subscribe = R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})";
  // Ids count up from 0, so with a limit of 1024 this connection ends up holding 0 to 1023.
  for (std::size_t i = 0; i < kMaxSubscriptionsPerConnection; ++i) {
    ASSERT_EQ(reply(subscribe)["result"], i);
  }
  const std::string refusal =
      R"j({"jsonrpc":"2.0","error":{"code":-32005,"message":"Too many subscriptions (limit 1024)"},"id":1})j";
  EXPECT_EQ(dispatcher_.handle_text(subscribe, context_), refusal);
  // The refused call left nothing in the registry.
  EXPECT_EQ(registry_->size(), kMaxSubscriptionsPerConnection);

  // Another connection takes the next id: the refusals took none.
  ConnectionContext other;
  EXPECT_EQ(json::parse(*dispatcher_.handle_text(subscribe, other))["result"],
            kMaxSubscriptionsPerConnection);
  // One removed here makes room for one.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":1,"method":"unsubscribe","params":[3]})")["result"],
            true);
  // Ids are not reused: 3 has just been freed, but the next one is 1025, since the other
  // connection took 1024.
  EXPECT_EQ(reply(subscribe)["result"], kMaxSubscriptionsPerConnection + 1);
  EXPECT_EQ(dispatcher_.handle_text(subscribe, context_), refusal);
  // Another connection cannot remove one of this connection's: it is told there is no such
  // subscription, and this connection stays full.
  EXPECT_EQ(
      *dispatcher_.handle_text(R"({"jsonrpc":"2.0","id":1,"method":"unsubscribe","params":[4]})",
                               other),
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid subscription."},"id":1})");
  // 1024 subscriptions of this connection and one of the other make 1025, so the failed
  // unsubscribe removed nothing.
  EXPECT_EQ(registry_->size(), kMaxSubscriptionsPerConnection + 1);
  EXPECT_EQ(dispatcher_.handle_text(subscribe, context_), refusal);
  // The connection's own list has to agree with the registry after the refusals, the removal and
  // the new subscription.
  EXPECT_EQ(context_.subscriptions.size(), kMaxSubscriptionsPerConnection);
}

}  // namespace
}  // namespace engine::server
