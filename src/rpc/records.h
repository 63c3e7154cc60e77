// The wire form of the argument and reply records: each record is written
// field by field under the field names of plugin.h, empty fields left out.
//
// Encode fails only for a value the encoding does not carry (a nested map,
// a list of mixed kinds); nothing is written then. Decode reads what is
// there: the reader's error() reports a field of the wrong form.
#pragma once

#include "base/error.h"
#include "platform/plugin/codec.h"
#include "rpc/plugin.h"

namespace quodra::rpc {

using platform::plugin::RecordReader;
using platform::plugin::RecordWriter;

void Encode(const AuthenticationContext& v, RecordWriter& w);
void Encode(const ProviderSchema& v, RecordWriter& w);
void Encode(const DialectParserInfo& v, RecordWriter& w);
base::Error Encode(const RowsResult& v, RecordWriter& w);

base::Error Encode(const ConfigureArgs& v, RecordWriter& w);
base::Error Encode(const ConfigureReply& v, RecordWriter& w);
base::Error Encode(const SchemaArgs& v, RecordWriter& w);
base::Error Encode(const SchemaReply& v, RecordWriter& w);
base::Error Encode(const CallFunctionArgs& v, RecordWriter& w);
base::Error Encode(const CallFunctionReply& v, RecordWriter& w);
base::Error Encode(const CloseArgs& v, RecordWriter& w);
base::Error Encode(const CloseReply& v, RecordWriter& w);
base::Error Encode(const DialectArgs& v, RecordWriter& w);
base::Error Encode(const DialectReply& v, RecordWriter& w);
base::Error Encode(const InitializeArgs& v, RecordWriter& w);
base::Error Encode(const InitializeReply& v, RecordWriter& w);
base::Error Encode(const ExecArgs& v, RecordWriter& w);
base::Error Encode(const ExecReply& v, RecordWriter& w);
base::Error Encode(const QueryArgs& v, RecordWriter& w);
base::Error Encode(const QueryReply& v, RecordWriter& w);
base::Error Encode(const DialectParserArgs& v, RecordWriter& w);
base::Error Encode(const DialectParserReply& v, RecordWriter& w);
base::Error Encode(const PingArgs& v, RecordWriter& w);
base::Error Encode(const PingReply& v, RecordWriter& w);

void Decode(const RecordReader& r, AuthenticationContext& v);
void Decode(const RecordReader& r, ProviderSchema& v);
void Decode(const RecordReader& r, DialectParserInfo& v);
void Decode(const RecordReader& r, RowsResult& v);

void Decode(const RecordReader& r, ConfigureArgs& v);
void Decode(const RecordReader& r, ConfigureReply& v);
void Decode(const RecordReader& r, SchemaArgs& v);
void Decode(const RecordReader& r, SchemaReply& v);
void Decode(const RecordReader& r, CallFunctionArgs& v);
void Decode(const RecordReader& r, CallFunctionReply& v);
void Decode(const RecordReader& r, CloseArgs& v);
void Decode(const RecordReader& r, CloseReply& v);
void Decode(const RecordReader& r, DialectArgs& v);
void Decode(const RecordReader& r, DialectReply& v);
void Decode(const RecordReader& r, InitializeArgs& v);
void Decode(const RecordReader& r, InitializeReply& v);
void Decode(const RecordReader& r, ExecArgs& v);
void Decode(const RecordReader& r, ExecReply& v);
void Decode(const RecordReader& r, QueryArgs& v);
void Decode(const RecordReader& r, QueryReply& v);
void Decode(const RecordReader& r, DialectParserArgs& v);
void Decode(const RecordReader& r, DialectParserReply& v);
void Decode(const RecordReader& r, PingArgs& v);
void Decode(const RecordReader& r, PingReply& v);

}  // namespace quodra::rpc
