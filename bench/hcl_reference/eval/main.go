// hcl_eval_reference evaluates HCL expressions with the reference
// implementation, run as a black box for the evaluator's differential test
// and benchmark. It is never linked into quodra.
//
// Build offline:
//   GOPATH=$PWD/gopath:/usr/share/gocode GO111MODULE=off go build -o hcl_eval_reference bench/hcl_reference/eval/main.go
//
// Usage:
//   hcl_eval_reference eval CASES.json      one JSON line per result
//   hcl_eval_reference bench CASES.json N   evaluate the cases' expressions N
//                                           times in all; print evaluations/s
//
// CASES.json:
//   {"contexts": {"NAME": null | {"variables": {"v": {"value": V, "type": T}},
//                                 "unknowns": {"u": T}, "functions": "test"|"empty"|"stdlib",
//                                 "parent": "NAME"}},
//    "cases": [{"ctx": "NAME", "expr": "..."} | {"ctx": "NAME", "config": "..."}]}
//
// A null context means evaluating without any context. A context without
// "variables" and "unknowns" has no variable table at all; one without
// "functions" no function table. An "expr" case is one expression; a
// "config" case is a file whose top-level attributes are evaluated in source
// order, one result each.
//
// A result line: {"name": attribute or "", "parse": [diags], "value": text,
// "type": type JSON, "diags": [diags]} where a diag is
// [severity, summary, detail, subject, context] with ranges written
// "line:column:byte-line:column:byte" (empty when absent), and the value text
// is "?" for unknown, "null", a Go-quoted string, a number in its shortest
// decimal form, true/false, [a, b] for sequences (sets sorted by text) and
// {"k": v} for maps and objects.
package main

import (
	"encoding/json"
	"fmt"
	"io/ioutil"
	"math/big"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/hclsyntax"
	"github.com/zclconf/go-cty/cty"
	"github.com/zclconf/go-cty/cty/function"
	"github.com/zclconf/go-cty/cty/function/stdlib"
	ctyjson "github.com/zclconf/go-cty/cty/json"
)

type contextSpec struct {
	Variables map[string]struct {
		Value json.RawMessage `json:"value"`
		Type  json.RawMessage `json:"type"`
	} `json:"variables"`
	Unknowns  map[string]json.RawMessage `json:"unknowns"`
	Functions string                     `json:"functions"`
	Parent    string                     `json:"parent"`
}

type caseSpec struct {
	Ctx    string `json:"ctx"`
	Expr   string `json:"expr"`
	Config string `json:"config"`
}

type caseFile struct {
	Contexts map[string]*contextSpec `json:"contexts"`
	Cases    []caseSpec              `json:"cases"`
}

func rng(r *hcl.Range) string {
	if r == nil {
		return ""
	}
	return fmt.Sprintf("%d:%d:%d-%d:%d:%d", r.Start.Line, r.Start.Column, r.Start.Byte, r.End.Line, r.End.Column, r.End.Byte)
}

func diagList(ds hcl.Diagnostics) [][]string {
	out := [][]string{}
	for _, d := range ds {
		sev := "error"
		if d.Severity != hcl.DiagError {
			sev = "warning"
		}
		out = append(out, []string{sev, d.Summary, d.Detail, rng(d.Subject), rng(d.Context)})
	}
	return out
}

func render(v cty.Value) string {
	if !v.IsKnown() {
		return "?"
	}
	if v.IsNull() {
		return "null"
	}
	ty := v.Type()
	switch {
	case ty == cty.String:
		return strconv.Quote(v.AsString())
	case ty == cty.Number:
		return v.AsBigFloat().Text('f', -1)
	case ty == cty.Bool:
		if v.True() {
			return "true"
		}
		return "false"
	case ty.IsListType() || ty.IsTupleType() || ty.IsSetType():
		parts := []string{}
		for it := v.ElementIterator(); it.Next(); {
			_, e := it.Element()
			parts = append(parts, render(e))
		}
		if ty.IsSetType() {
			sort.Strings(parts)
		}
		return "[" + strings.Join(parts, ", ") + "]"
	case ty.IsMapType() || ty.IsObjectType():
		parts := []string{}
		for it := v.ElementIterator(); it.Next(); {
			k, e := it.Element()
			parts = append(parts, strconv.Quote(k.AsString())+": "+render(e))
		}
		return "{" + strings.Join(parts, ", ") + "}"
	}
	return v.GoString()
}

func typeText(t cty.Type) string {
	b, err := ctyjson.MarshalType(t)
	if err != nil {
		return "?"
	}
	return string(b)
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

// The functions of the test contexts. Their quodra twins live in the
// differential test; both sides must keep the same parameters and rules.
func testFunctions() map[string]function.Function {
	str := func(name string) function.Parameter { return function.Parameter{Name: name, Type: cty.String} }
	return map[string]function.Function{
		"upper": function.New(&function.Spec{
			Params: []function.Parameter{str("str")},
			Type:   function.StaticReturnType(cty.String),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return cty.StringVal(strings.ToUpper(args[0].AsString())), nil
			},
		}),
		"add": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "a", Type: cty.Number}, {Name: "b", Type: cty.Number}},
			Type:   function.StaticReturnType(cty.Number),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return args[0].Add(args[1]), nil
			},
		}),
		"join": function.New(&function.Spec{
			Params:   []function.Parameter{str("sep")},
			VarParam: &function.Parameter{Name: "items", Type: cty.String},
			Type:     function.StaticReturnType(cty.String),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				parts := []string{}
				for _, a := range args[1:] {
					parts = append(parts, a.AsString())
				}
				return cty.StringVal(strings.Join(parts, args[0].AsString())), nil
			},
		}),
		"len": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "value", Type: cty.DynamicPseudoType}},
			Type:   function.StaticReturnType(cty.Number),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				v := args[0]
				if v.Type() == cty.String {
					return cty.NumberIntVal(int64(utf8.RuneCountInString(v.AsString()))), nil
				}
				if !v.CanIterateElements() {
					return cty.NilVal, function.NewArgErrorf(0, "value of type %s has no length", v.Type().FriendlyName())
				}
				return cty.NumberIntVal(int64(v.LengthInt())), nil
			},
		}),
		"isnull": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "value", Type: cty.DynamicPseudoType, AllowNull: true, AllowUnknown: true, AllowDynamicType: true}},
			Type:   function.StaticReturnType(cty.Bool),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				if !args[0].IsKnown() {
					return cty.UnknownVal(cty.Bool), nil
				}
				return cty.BoolVal(args[0].IsNull()), nil
			},
		}),
		"fail": function.New(&function.Spec{
			Params: []function.Parameter{str("message")},
			Type:   function.StaticReturnType(cty.String),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return cty.NilVal, fmt.Errorf("%s", args[0].AsString())
			},
		}),
		"failarg": function.New(&function.Spec{
			Params: []function.Parameter{str("first"), str("second")},
			Type:   function.StaticReturnType(cty.String),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return cty.NilVal, function.NewArgErrorf(1, "second is always wrong")
			},
		}),
		"first": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "list", Type: cty.List(cty.String)}},
			Type:   function.StaticReturnType(cty.String),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				if args[0].LengthInt() == 0 {
					return cty.NilVal, fmt.Errorf("the list is empty")
				}
				return args[0].Index(cty.NumberIntVal(0)), nil
			},
		}),
		"identity": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "value", Type: cty.DynamicPseudoType}},
			Type: func(args []cty.Value) (cty.Type, error) {
				return args[0].Type(), nil
			},
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return args[0], nil
			},
		}),
		"tuple": function.New(&function.Spec{
			VarParam: &function.Parameter{Name: "items", Type: cty.DynamicPseudoType, AllowNull: true, AllowUnknown: true, AllowDynamicType: true},
			Type: func(args []cty.Value) (cty.Type, error) {
				tys := []cty.Type{}
				for _, a := range args {
					tys = append(tys, a.Type())
				}
				return cty.Tuple(tys), nil
			},
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				return cty.TupleVal(args), nil
			},
		}),
		"strs": function.New(&function.Spec{
			VarParam: &function.Parameter{Name: "items", Type: cty.String, AllowNull: true},
			Type:     function.StaticReturnType(cty.List(cty.String)),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				if len(args) == 0 {
					return cty.ListValEmpty(cty.String), nil
				}
				return cty.ListVal(args), nil
			},
		}),
		"keys": function.New(&function.Spec{
			Params: []function.Parameter{{Name: "map", Type: cty.Map(cty.DynamicPseudoType), AllowUnknown: true}},
			Type:   function.StaticReturnType(cty.List(cty.String)),
			Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
				if !args[0].IsKnown() {
					return cty.UnknownVal(cty.List(cty.String)), nil
				}
				keys := []cty.Value{}
				for it := args[0].ElementIterator(); it.Next(); {
					k, _ := it.Element()
					keys = append(keys, k)
				}
				if len(keys) == 0 {
					return cty.ListValEmpty(cty.String), nil
				}
				return cty.ListVal(keys), nil
			},
		}),
	}
}

func buildContexts(specs map[string]*contextSpec) map[string]*hcl.EvalContext {
	out := map[string]*hcl.EvalContext{}
	var build func(name string) *hcl.EvalContext
	build = func(name string) *hcl.EvalContext {
		if c, ok := out[name]; ok {
			return c
		}
		spec, ok := specs[name]
		if !ok {
			fail(fmt.Errorf("no context %q", name))
		}
		if spec == nil {
			out[name] = nil
			return nil
		}
		var ctx *hcl.EvalContext
		if spec.Parent != "" {
			ctx = build(spec.Parent).NewChild()
		} else {
			ctx = &hcl.EvalContext{}
		}
		if spec.Variables != nil || spec.Unknowns != nil {
			ctx.Variables = map[string]cty.Value{}
		}
		for n, v := range spec.Variables {
			ty, err := ctyjson.UnmarshalType(v.Type)
			if err != nil {
				fail(err)
			}
			val, err := ctyjson.Unmarshal(v.Value, ty)
			if err != nil {
				fail(fmt.Errorf("variable %s: %v", n, err))
			}
			ctx.Variables[n] = val
		}
		for n, t := range spec.Unknowns {
			ty, err := ctyjson.UnmarshalType(t)
			if err != nil {
				fail(err)
			}
			ctx.Variables[n] = cty.UnknownVal(ty)
		}
		switch spec.Functions {
		case "test":
			ctx.Functions = testFunctions()
		case "empty":
			ctx.Functions = map[string]function.Function{}
		case "stdlib":
			ctx.Functions = map[string]function.Function{
				"upper": stdlib.UpperFunc, "lower": stdlib.LowerFunc, "join": stdlib.JoinFunc,
				"length": stdlib.LengthFunc, "max": stdlib.MaxFunc, "format": stdlib.FormatFunc,
			}
		}
		out[name] = ctx
		return ctx
	}
	for n := range specs {
		build(n)
	}
	return out
}

type result struct {
	Name  string     `json:"name"`
	Parse [][]string `json:"parse"`
	Value string     `json:"value"`
	Type  string     `json:"type"`
	Diags [][]string `json:"diags"`
}

func emit(name string, parse hcl.Diagnostics, expr hcl.Expression, ctx *hcl.EvalContext) {
	r := result{Name: name, Parse: diagList(parse), Diags: [][]string{}}
	if !parse.HasErrors() {
		v, ds := expr.Value(ctx)
		r.Value = render(v)
		r.Type = typeText(v.Type())
		r.Diags = diagList(ds)
	}
	b, _ := json.Marshal(r)
	os.Stdout.Write(append(b, '\n'))
}

func readCases(path string) (caseFile, map[string]*hcl.EvalContext) {
	src, err := ioutil.ReadFile(path)
	if err != nil {
		fail(err)
	}
	var cf caseFile
	if err := json.Unmarshal(src, &cf); err != nil {
		fail(err)
	}
	return cf, buildContexts(cf.Contexts)
}

func sortedAttributes(f *hcl.File) []*hclsyntax.Attribute {
	attrs := []*hclsyntax.Attribute{}
	if f == nil {
		return attrs
	}
	for _, a := range f.Body.(*hclsyntax.Body).Attributes {
		attrs = append(attrs, a)
	}
	sort.Slice(attrs, func(i, j int) bool { return attrs[i].SrcRange.Start.Byte < attrs[j].SrcRange.Start.Byte })
	return attrs
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: hcl_eval_reference eval|bench CASES.json [N]")
		os.Exit(2)
	}
	cf, ctxs := readCases(os.Args[2])
	start := hcl.Pos{Line: 1, Column: 1, Byte: 0}
	switch os.Args[1] {
	case "eval":
		for _, c := range cf.Cases {
			ctx := ctxs[c.Ctx]
			if c.Config != "" {
				f, ds := hclsyntax.ParseConfig([]byte(c.Config), "case.hcl", start)
				if ds.HasErrors() {
					emit("", ds, nil, ctx)
					continue
				}
				for _, a := range sortedAttributes(f) {
					emit(a.Name, nil, a.Expr, ctx)
				}
				continue
			}
			e, ds := hclsyntax.ParseExpression([]byte(c.Expr), "expr.hcl", start)
			emit("", ds, e, ctx)
		}
	case "bench":
		n, err := strconv.Atoi(os.Args[3])
		if err != nil {
			fail(err)
		}
		type item struct {
			e   hcl.Expression
			ctx *hcl.EvalContext
		}
		items := []item{}
		for _, c := range cf.Cases {
			e, ds := hclsyntax.ParseExpression([]byte(c.Expr), "expr.hcl", start)
			if ds.HasErrors() {
				fail(fmt.Errorf("%s: %s", c.Expr, ds.Error()))
			}
			items = append(items, item{e, ctxs[c.Ctx]})
		}
		errs := 0
		t0 := time.Now()
		for i := 0; i < n; i++ {
			it := items[i%len(items)]
			if _, ds := it.e.Value(it.ctx); ds.HasErrors() {
				errs++
			}
		}
		secs := time.Since(t0).Seconds()
		fmt.Printf("{\"evaluations\": %d, \"errors\": %d, \"seconds\": %s, \"per_second\": %s}\n", n, errs,
			big.NewFloat(secs).Text('f', 6), big.NewFloat(float64(n)/secs).Text('f', 0))
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
