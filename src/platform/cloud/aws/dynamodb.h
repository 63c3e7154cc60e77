// A thin DynamoDB client over the JSON protocol: only the item and table
// calls the state backends use. Requests are signed (unless anonymous) and
// retried as service.h says.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/cloud/aws/service.h"

namespace quodra::platform::cloud::aws {

// An attribute value of the two types the backends store.
struct AttributeValue {
  enum class Type { S, N };
  Type type = Type::S;
  std::string value;  // the text, or the number in decimal

  static AttributeValue S(std::string v) { return {Type::S, std::move(v)}; }
  static AttributeValue N(std::string v) { return {Type::N, std::move(v)}; }
  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

// Attributes of other types in an answer are left out.
using Item = std::map<std::string, AttributeValue>;

struct GetItemInput {
  std::string table;
  Item key;
  bool consistentRead = false;
  std::string projection;  // attribute names, comma-separated; empty: all
};

struct WriteItemInput {
  std::string table;
  Item item;  // PutItem: the item; DeleteItem: the key
  std::string condition;
  Item values;  // the condition's ":name" values
  bool returnOld = false;  // ask for the item as it was before the write
};

struct WriteItemOutput {
  std::optional<Item> old;  // with returnOld, when an item was replaced or deleted
  int attempts = 1;         // more than 1: an earlier attempt may have been carried out
};

class DynamoDBClient {
 public:
  explicit DynamoDBClient(const ClientConfig& config);

  // A refused condition has the code ConditionalCheckFailedException; a
  // missing table ResourceNotFoundException. `attempts` (when given) is set
  // on failures as well.
  base::Result<std::optional<Item>> GetItem(const base::Context& ctx, const GetItemInput& input);
  base::Result<WriteItemOutput> PutItem(const base::Context& ctx, const WriteItemInput& input,
                                        int* attempts = nullptr);
  base::Result<WriteItemOutput> DeleteItem(const base::Context& ctx, const WriteItemInput& input,
                                           int* attempts = nullptr);
  base::Error DescribeTable(const base::Context& ctx, const std::string& table);

  // Any other operation ("CreateTable", ...) with its JSON request; returns
  // the JSON answer.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& operation, const std::string& json,
                                 int* attempts = nullptr);

  const std::string& endpoint() const { return service_.endpoint(); }

 private:
  Service service_;
};

}  // namespace quodra::platform::cloud::aws
