/*
 * Builds DynamoDB JSON-protocol requests, sends them through Service and turns answers back into
 * Item maps. Each typed call serializes its input with ToJSON, sends it through Call, checks the
 * body with ParseAnswer and extracts attributes with FromJSON; failed answers are decoded by
 * ReadDynamoError, handed to Service as a callback. Only S and N attributes are carried either
 * way.
 */
#include "platform/cloud/aws/dynamodb.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace quodra::platform::cloud::aws {

namespace {

using json = nlohmann::json;

std::string Regional(const std::string& region) { return fmt::format("https://dynamodb.{}.amazonaws.com", region); }

// Parsed without exceptions; anything but a JSON object yields empty code and message. A __type
// like "ns#ConditionalCheckFailedException" keeps only what follows the last '#', and when both
// message keys appear, "Message" wins because it is read last.
Service::ErrorInfo ReadDynamoError(const http::Response& r) {
  Service::ErrorInfo info;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return info;
  if (auto t = j.find("__type"); t != j.end() && t->is_string()) {
    std::string type = t->get<std::string>();
    auto hash = type.rfind('#');
    info.code = hash == std::string::npos ? type : type.substr(hash + 1);
  }
  for (const char* key : {"message", "Message"}) {
    if (auto m = j.find(key); m != j.end() && m->is_string()) info.message = m->get<std::string>();
  }
  return info;
}

// Each attribute becomes {"S": text} or {"N": text}; a number stays a JSON string.
json ToJSON(const Item& item) {
  json out = json::object();
  for (const auto& [name, v] : item) {
    out[name] = json{{v.type == AttributeValue::Type::S ? "S" : "N", v.value}};
  }
  return out;
}

// Takes the values' text out of `j` rather than copying it (a chunk's text
// is a third of a megabyte).
Item FromJSON(json&& j) {
  Item item;
  if (!j.is_object()) return item;
  for (auto& [name, v] : j.items()) {
    // Entries that are not objects, and types other than S or N, are dropped; the moves leave `j`
    // holding empty strings.
    if (!v.is_object()) continue;
    if (auto s = v.find("S"); s != v.end() && s->is_string()) {
      item.emplace(name, AttributeValue::S(std::move(s->get_ref<std::string&>())));
    } else if (auto n = v.find("N"); n != v.end() && n->is_string()) {
      item.emplace(name, AttributeValue::N(std::move(n->get_ref<std::string&>())));
    }
  }
  return item;
}

base::Result<json> ParseAnswer(const std::string& body, const std::string& operation) {
  // An empty body counts as an empty object, so the callers' lookups simply find nothing.
  if (body.empty()) return json::object();
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Error::Format("operation error dynamodb: {}: the answer is not JSON", operation);
  return j;
}

// PutItem passes "Item" and DeleteItem passes "Key"; optional parts are sent only when set.
json WriteRequest(const WriteItemInput& in, const char* itemField) {
  json req{{"TableName", in.table}, {itemField, ToJSON(in.item)}};
  if (!in.condition.empty()) req["ConditionExpression"] = in.condition;
  if (!in.values.empty()) req["ExpressionAttributeValues"] = ToJSON(in.values);
  if (in.returnOld) req["ReturnValues"] = "ALL_OLD";
  return req;
}

}  // namespace

DynamoDBClient::DynamoDBClient(const ClientConfig& config)
    : service_(config, "dynamodb", "AWS_ENDPOINT_URL_DYNAMODB", Regional) {}

base::Result<std::string> DynamoDBClient::Call(const base::Context& ctx, const std::string& operation,
                                               const std::string& body, int* attempts) {
  // Every operation is a POST to the endpoint root; the X-Amz-Target header alone picks the
  // operation.
  http::Request request{"POST",
                        service_.endpoint() + "/",
                        {{"Content-Type", "application/x-amz-json-1.0"},
                         {"X-Amz-Target", "DynamoDB_20120810." + operation}},
                        body};
  auto reply = service_.Send(ctx, std::move(request), operation, ReadDynamoError, attempts);
  if (!reply.ok()) return reply.error();
  return std::move(reply->response.body);
}

base::Result<std::optional<Item>> DynamoDBClient::GetItem(const base::Context& ctx, const GetItemInput& in) {
  json req{{"TableName", in.table}, {"Key", ToJSON(in.key)}};
  if (in.consistentRead) req["ConsistentRead"] = true;
  if (!in.projection.empty()) req["ProjectionExpression"] = in.projection;
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of letting dump throw.
  auto answer = Call(ctx, "GetItem", req.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!answer.ok()) return answer.error();
  auto j = ParseAnswer(*answer, "GetItem");
  if (!j.ok()) return j.error();
  auto it = j->find("Item");
  // No Item in the answer means no such item: an empty optional, not an error.
  if (it == j->end()) return std::optional<Item>();
  return std::optional<Item>(FromJSON(std::move(*it)));
}

base::Result<WriteItemOutput> DynamoDBClient::PutItem(const base::Context& ctx, const WriteItemInput& in,
                                                      int* attempts) {
  int tries = 1;
  auto answer = Call(ctx, "PutItem", WriteRequest(in, "Item").dump(-1, ' ', false, json::error_handler_t::replace), &tries);
  // Copied before the error check so callers learn the attempt count on failure too.
  if (attempts != nullptr) *attempts = tries;
  if (!answer.ok()) return answer.error();
  auto j = ParseAnswer(*answer, "PutItem");
  if (!j.ok()) return j.error();
  WriteItemOutput out;
  out.attempts = tries;
  // Attributes are read only when the answer carries them, as with returnOld.
  if (auto it = j->find("Attributes"); it != j->end()) out.old = FromJSON(std::move(*it));
  return out;
}

base::Result<WriteItemOutput> DynamoDBClient::DeleteItem(const base::Context& ctx, const WriteItemInput& in,
                                                         int* attempts) {
  int tries = 1;
  auto answer = Call(ctx, "DeleteItem", WriteRequest(in, "Key").dump(-1, ' ', false, json::error_handler_t::replace), &tries);
  if (attempts != nullptr) *attempts = tries;
  if (!answer.ok()) return answer.error();
  auto j = ParseAnswer(*answer, "DeleteItem");
  if (!j.ok()) return j.error();
  WriteItemOutput out;
  out.attempts = tries;
  if (auto it = j->find("Attributes"); it != j->end()) out.old = FromJSON(std::move(*it));
  return out;
}

base::Error DynamoDBClient::DescribeTable(const base::Context& ctx, const std::string& table) {
  // Only the outcome matters; the table description in the answer is discarded.
  return Call(ctx, "DescribeTable", json{{"TableName", table}}.dump(-1, ' ', false, json::error_handler_t::replace)).error();
}

}  // namespace quodra::platform::cloud::aws
