// stdlib_reference calls the standard functions of the reference typed
// value library as a black box, for differential tests. It is never linked
// into quodra.
//
// Build offline:
//   GOPATH=<dir>:/usr/share/gocode GO111MODULE=off go build -o stdlib_reference main.go
//
// Each line of standard input is one call, {"fn":NAME,"args":[ARG...]},
// where each ARG is a value in the typed JSON form
// {"value":...,"type":...}. Each argument is first converted to its
// parameter's type, as an expression evaluator does. Each line of output is
// {"value":...,"type":...} for a result, or {"error":TEXT,"arg":N} for a
// failure (N is -1 when the failure concerns no single argument).
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"

	"github.com/zclconf/go-cty/cty"
	"github.com/zclconf/go-cty/cty/convert"
	"github.com/zclconf/go-cty/cty/function"
	"github.com/zclconf/go-cty/cty/function/stdlib"
	ctyjson "github.com/zclconf/go-cty/cty/json"
)

var functions = map[string]function.Function{
	"upper": stdlib.UpperFunc, "lower": stdlib.LowerFunc, "substr": stdlib.SubstrFunc,
	"replace": stdlib.ReplaceFunc, "split": stdlib.SplitFunc, "join": stdlib.JoinFunc,
	"trim": stdlib.TrimSpaceFunc, "trimprefix": stdlib.TrimPrefixFunc, "trimsuffix": stdlib.TrimSuffixFunc,
	"trimspace": stdlib.TrimSpaceFunc, "chomp": stdlib.ChompFunc, "indent": stdlib.IndentFunc,
	"title": stdlib.TitleFunc, "format": stdlib.FormatFunc,
	"contains": stdlib.ContainsFunc, "index": stdlib.IndexFunc, "keys": stdlib.KeysFunc,
	"values": stdlib.ValuesFunc, "merge": stdlib.MergeFunc, "sort": stdlib.SortFunc,
	"distinct": stdlib.DistinctFunc, "flatten": stdlib.FlattenFunc, "reverse": stdlib.ReverseFunc,
	"setunion": stdlib.SetUnionFunc,
	"abs": stdlib.AbsoluteFunc, "ceil": stdlib.CeilFunc, "floor": stdlib.FloorFunc, "max": stdlib.MaxFunc,
	"min": stdlib.MinFunc, "pow": stdlib.PowFunc, "signum": stdlib.SignumFunc, "log": stdlib.LogFunc,
	"parseint": stdlib.ParseIntFunc,
	"jsonencode": stdlib.JSONEncodeFunc, "jsondecode": stdlib.JSONDecodeFunc, "csvdecode": stdlib.CSVDecodeFunc,
	"regex": stdlib.RegexFunc, "regexall": stdlib.RegexAllFunc,
}

type request struct {
	Fn   string            `json:"fn"`
	Args []json.RawMessage `json:"args"`
}

type failure struct {
	Error string `json:"error"`
	Arg   int    `json:"arg"`
}

func fail(err error, arg int) string {
	if ae, ok := err.(function.ArgError); ok {
		arg = ae.Index
	}
	b, _ := json.Marshal(failure{Error: err.Error(), Arg: arg})
	return string(b)
}

func call(line []byte) (out string) {
	defer func() {
		if r := recover(); r != nil {
			b, _ := json.Marshal(failure{Error: fmt.Sprintf("panic: %v", r), Arg: -1})
			out = string(b)
		}
	}()
	var req request
	if err := json.Unmarshal(line, &req); err != nil {
		return fail(err, -1)
	}
	fn, ok := functions[req.Fn]
	if !ok {
		return fail(fmt.Errorf("no function %q", req.Fn), -1)
	}
	params := fn.Params()
	vparam := fn.VarParam()
	args := make([]cty.Value, len(req.Args))
	for i, raw := range req.Args {
		v, err := ctyjson.Unmarshal(raw, cty.DynamicPseudoType)
		if err != nil {
			return fail(err, i)
		}
		var want cty.Type
		switch {
		case i < len(params):
			want = params[i].Type
		case vparam != nil:
			want = vparam.Type
		default:
			return fail(fmt.Errorf("too many arguments"), i)
		}
		if want != cty.DynamicPseudoType {
			if v, err = convert.Convert(v, want); err != nil {
				return fail(err, i)
			}
		}
		args[i] = v
	}
	result, err := fn.Call(args)
	if err != nil {
		return fail(err, -1)
	}
	b, err := ctyjson.Marshal(result, cty.DynamicPseudoType)
	if err != nil {
		return fail(err, -1)
	}
	return string(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fmt.Fprintln(out, call(in.Bytes()))
	}
}
