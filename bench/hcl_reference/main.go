// hcl_reference runs the reference HCL implementation as a black box for
// differential tests and benchmarks. It is never linked into quodra.
//
// Build offline:
//   GOPATH=$PWD/gopath:/usr/share/gocode GO111MODULE=off go build -o hcl_reference bench/hcl_reference/main.go
//
// Usage:
//   hcl_reference fmt FILE          formatted bytes on stdout
//   hcl_reference outline FILE      JSON outline: diagnostics, attributes,
//                                   blocks, variable references, ranges
//   hcl_reference dump FILE         expression trees with node kinds and ranges
//   hcl_reference bench FILE...     parse every file, print bytes, seconds, peak RSS
//   hcl_reference fmtcheck FILE...  parse and format every file, print how many
//                                   would change (what `fmt --check` does)
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io/ioutil"
	"os"
	"strconv"
	"sort"
	"strings"
	"syscall"
	"time"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/hclparse"
	"github.com/hashicorp/hcl/v2/hclsyntax"
	"github.com/hashicorp/hcl/v2/hclwrite"
	"github.com/zclconf/go-cty/cty"
)

func rng(r hcl.Range) string {
	return fmt.Sprintf("%d:%d:%d-%d:%d:%d", r.Start.Line, r.Start.Column, r.Start.Byte, r.End.Line, r.End.Column, r.End.Byte)
}

func diags(ds hcl.Diagnostics) []map[string]interface{} {
	out := []map[string]interface{}{}
	for _, d := range ds {
		m := map[string]interface{}{"summary": d.Summary, "detail": d.Detail}
		if d.Severity == hcl.DiagError {
			m["severity"] = "error"
		} else {
			m["severity"] = "warning"
		}
		if d.Subject != nil {
			m["subject"] = rng(*d.Subject)
		}
		out = append(out, m)
	}
	return out
}

func travString(t hcl.Traversal) string {
	s := ""
	for _, step := range t {
		switch st := step.(type) {
		case hcl.TraverseRoot:
			s += st.Name
		case hcl.TraverseAttr:
			s += "." + st.Name
		case hcl.TraverseIndex:
			s += "[" + valString(st.Key) + "]"
		case hcl.TraverseSplat:
			s += "[*]"
		}
	}
	return s
}

func valString(v cty.Value) string {
	if !v.IsKnown() {
		return "?"
	}
	if v.IsNull() {
		return "null"
	}
	switch v.Type() {
	case cty.String:
		return strconv.Quote(v.AsString())
	case cty.Number:
		f, _ := v.AsBigFloat().Float64()
		return strconv.FormatFloat(f, 'g', -1, 64)
	case cty.Bool:
		if v.True() {
			return "true"
		}
		return "false"
	}
	return v.GoString()
}

func vars(e hcl.Expression) []string {
	out := []string{}
	for _, t := range e.Variables() {
		out = append(out, travString(t)+"@"+rng(t.SourceRange()))
	}
	return out
}

func outlineBody(b *hclsyntax.Body) map[string]interface{} {
	attrs := []map[string]interface{}{}
	names := []string{}
	for n := range b.Attributes {
		names = append(names, n)
	}
	sort.Slice(names, func(i, j int) bool {
		return b.Attributes[names[i]].SrcRange.Start.Byte < b.Attributes[names[j]].SrcRange.Start.Byte
	})
	for _, n := range names {
		a := b.Attributes[n]
		attrs = append(attrs, map[string]interface{}{
			"name": a.Name, "range": rng(a.SrcRange), "name_range": rng(a.NameRange),
			"expr": rng(a.Expr.Range()), "vars": vars(a.Expr),
		})
	}
	blocks := []map[string]interface{}{}
	for _, bl := range b.Blocks {
		lr := []string{}
		for _, r := range bl.LabelRanges {
			lr = append(lr, rng(r))
		}
		blocks = append(blocks, map[string]interface{}{
			"type": bl.Type, "labels": bl.Labels, "type_range": rng(bl.TypeRange),
			"label_ranges": lr, "open": rng(bl.OpenBraceRange), "close": rng(bl.CloseBraceRange),
			"def": rng(bl.DefRange()), "body": outlineBody(bl.Body),
		})
	}
	return map[string]interface{}{"attributes": attrs, "blocks": blocks, "range": rng(b.SrcRange)}
}

// dumpExpr writes one expression tree: one line per node with its kind,
// range and kind-specific details, children indented under a role name.
func dumpExpr(role string, e hclsyntax.Expression, indent string) {
	if e == nil {
		fmt.Printf("%s%s: nil\n", indent, role)
		return
	}
	head := fmt.Sprintf("%s%s: ", indent, role)
	in := indent + "  "
	switch x := e.(type) {
	case *hclsyntax.LiteralValueExpr:
		fmt.Printf("%sLiteral %s %s\n", head, rng(x.SrcRange), valString(x.Val))
	case *hclsyntax.TemplateExpr:
		fmt.Printf("%sTemplate %s\n", head, rng(x.SrcRange))
		for _, p := range x.Parts {
			dumpExpr("part", p, in)
		}
	case *hclsyntax.TemplateWrapExpr:
		fmt.Printf("%sTemplateWrap %s\n", head, rng(x.SrcRange))
		dumpExpr("wrapped", x.Wrapped, in)
	case *hclsyntax.TemplateJoinExpr:
		fmt.Printf("%sTemplateJoin %s\n", head, rng(x.Range()))
		dumpExpr("tuple", x.Tuple, in)
	case *hclsyntax.ScopeTraversalExpr:
		fmt.Printf("%sScopeTraversal %s %s\n", head, rng(x.SrcRange), travSteps(x.Traversal))
	case *hclsyntax.RelativeTraversalExpr:
		fmt.Printf("%sRelativeTraversal %s %s\n", head, rng(x.SrcRange), travSteps(x.Traversal))
		dumpExpr("source", x.Source, in)
	case *hclsyntax.IndexExpr:
		fmt.Printf("%sIndex %s\n", head, rng(x.SrcRange))
		dumpExpr("collection", x.Collection, in)
		dumpExpr("key", x.Key, in)
	case *hclsyntax.SplatExpr:
		fmt.Printf("%sSplat %s marker=%s\n", head, rng(x.SrcRange), rng(x.MarkerRange))
		dumpExpr("source", x.Source, in)
		dumpExpr("each", x.Each, in)
	case *hclsyntax.AnonSymbolExpr:
		fmt.Printf("%sAnonSymbol %s\n", head, rng(x.SrcRange))
	case *hclsyntax.FunctionCallExpr:
		fmt.Printf("%sFunctionCall %s %s expand=%v name=%s\n", head, rng(x.Range()), x.Name, x.ExpandFinal, rng(x.NameRange))
		for _, a := range x.Args {
			dumpExpr("arg", a, in)
		}
	case *hclsyntax.ConditionalExpr:
		fmt.Printf("%sConditional %s\n", head, rng(x.SrcRange))
		dumpExpr("cond", x.Condition, in)
		dumpExpr("true", x.TrueResult, in)
		dumpExpr("false", x.FalseResult, in)
	case *hclsyntax.BinaryOpExpr:
		fmt.Printf("%sBinaryOp %s %s\n", head, rng(x.SrcRange), opName(x.Op))
		dumpExpr("lhs", x.LHS, in)
		dumpExpr("rhs", x.RHS, in)
	case *hclsyntax.UnaryOpExpr:
		fmt.Printf("%sUnaryOp %s %s\n", head, rng(x.SrcRange), opName(x.Op))
		dumpExpr("operand", x.Val, in)
	case *hclsyntax.TupleConsExpr:
		fmt.Printf("%sTuple %s\n", head, rng(x.SrcRange))
		for _, it := range x.Exprs {
			dumpExpr("item", it, in)
		}
	case *hclsyntax.ObjectConsExpr:
		fmt.Printf("%sObject %s\n", head, rng(x.SrcRange))
		for _, it := range x.Items {
			dumpExpr("key", it.KeyExpr, in)
			dumpExpr("value", it.ValueExpr, in)
		}
	case *hclsyntax.ObjectConsKeyExpr:
		fmt.Printf("%sObjectKey %s force=%v\n", head, rng(x.Range()), x.ForceNonLiteral)
		dumpExpr("wrapped", x.Wrapped, in)
	case *hclsyntax.ForExpr:
		fmt.Printf("%sFor %s key=%s val=%s group=%v\n", head, rng(x.SrcRange), x.KeyVar, x.ValVar, x.Group)
		dumpExpr("coll", x.CollExpr, in)
		if x.KeyExpr != nil {
			dumpExpr("key", x.KeyExpr, in)
		}
		dumpExpr("value", x.ValExpr, in)
		if x.CondExpr != nil {
			dumpExpr("cond", x.CondExpr, in)
		}
	case *hclsyntax.ParenthesesExpr:
		fmt.Printf("%sParentheses %s\n", head, rng(x.SrcRange))
		dumpExpr("inner", x.Expression, in)
	default:
		fmt.Printf("%s%T %s\n", head, e, rng(e.Range()))
	}
}

func opName(op *hclsyntax.Operation) string {
	switch op {
	case hclsyntax.OpLogicalOr:
		return "||"
	case hclsyntax.OpLogicalAnd:
		return "&&"
	case hclsyntax.OpLogicalNot:
		return "!"
	case hclsyntax.OpEqual:
		return "=="
	case hclsyntax.OpNotEqual:
		return "!="
	case hclsyntax.OpGreaterThan:
		return ">"
	case hclsyntax.OpGreaterThanOrEqual:
		return ">="
	case hclsyntax.OpLessThan:
		return "<"
	case hclsyntax.OpLessThanOrEqual:
		return "<="
	case hclsyntax.OpAdd:
		return "+"
	case hclsyntax.OpSubtract:
		return "-"
	case hclsyntax.OpMultiply:
		return "*"
	case hclsyntax.OpDivide:
		return "/"
	case hclsyntax.OpModulo:
		return "%"
	case hclsyntax.OpNegate:
		return "neg"
	}
	return "?"
}

func travSteps(t hcl.Traversal) string {
	s := ""
	for i, step := range t {
		if i > 0 {
			s += " "
		}
		s += travString(hcl.Traversal{step}) + "@" + rng(step.SourceRange())
	}
	return s
}

func dumpBody(b *hclsyntax.Body, indent string) {
	for _, a := range outlineAttrsSorted(b) {
		fmt.Printf("%sattr %s %s name=%s eq=%s\n", indent, a.Name, rng(a.SrcRange), rng(a.NameRange), rng(a.EqualsRange))
		dumpExpr("expr", a.Expr, indent+"  ")
	}
	for _, bl := range b.Blocks {
		lr := ""
		for _, r := range bl.LabelRanges {
			lr += " " + rng(r)
		}
		labels := ""
		for _, l := range bl.Labels {
			labels += " " + strconv.Quote(l)
		}
		fmt.Printf("%sblock %s%s %s type=%s labels=[%s] open=%s close=%s body=%s\n", indent, bl.Type, labels,
			rng(bl.Range()), rng(bl.TypeRange), strings.TrimSpace(lr), rng(bl.OpenBraceRange), rng(bl.CloseBraceRange), rng(bl.Body.SrcRange))
		dumpBody(bl.Body, indent+"  ")
	}
}

func outlineAttrsSorted(b *hclsyntax.Body) []*hclsyntax.Attribute {
	out := []*hclsyntax.Attribute{}
	for _, a := range b.Attributes {
		out = append(out, a)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].SrcRange.Start.Byte < out[j].SrcRange.Start.Byte })
	return out
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: hcl_reference fmt|outline|dump|bench|fmtcheck FILE...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "fmt":
		src, err := ioutil.ReadFile(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		os.Stdout.Write(hclwrite.Format(src))
	case "outline", "dump":
		src, err := ioutil.ReadFile(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		name := os.Args[2]
		if len(os.Args) > 3 {
			name = os.Args[3]
		}
		f, ds := hclsyntax.ParseConfig(src, name, hcl.Pos{Line: 1, Column: 1, Byte: 0})
		if os.Args[1] == "dump" {
			for _, d := range diags(ds) {
				fmt.Printf("diag %v %q %q %v\n", d["severity"], d["summary"], d["detail"], d["subject"])
			}
			if f != nil {
				b := f.Body.(*hclsyntax.Body)
				fmt.Printf("body %s end=%s\n", rng(b.SrcRange), rng(b.EndRange))
				dumpBody(b, "")
			}
			return
		}
		out := map[string]interface{}{"diagnostics": diags(ds), "text": ds.Error()}
		if f != nil && f.Body != nil {
			out["body"] = outlineBody(f.Body.(*hclsyntax.Body))
		}
		b, _ := json.MarshalIndent(out, "", "  ")
		os.Stdout.Write(b)
		os.Stdout.Write([]byte("\n"))
	case "lex":
		src, err := ioutil.ReadFile(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		toks, ds := hclsyntax.LexConfig(src, os.Args[2], hcl.Pos{Line: 1, Column: 1, Byte: 0})
		for _, t := range toks {
			fmt.Printf("%s %s %q\n", strings.TrimPrefix(t.Type.String(), "Token"), rng(t.Range), string(t.Bytes))
		}
		for _, d := range diags(ds) {
			fmt.Printf("diag %v %q %q %v\n", d["severity"], d["summary"], d["detail"], d["subject"])
		}
	case "content":
		// content SCHEMA_JSON FILE [partial]: Body.Content / PartialContent of the
		// top-level body against a schema {"attributes":[{"name":..,"required":..}],
		// "blocks":[{"type":..,"labels":[..]}]}; "attrs" as schema: JustAttributes.
		src, err := ioutil.ReadFile(os.Args[3])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		f, ds := hclsyntax.ParseConfig(src, os.Args[3], hcl.Pos{Line: 1, Column: 1, Byte: 0})
		for _, d := range diags(ds) {
			fmt.Printf("parse %v %q %q %v\n", d["severity"], d["summary"], d["detail"], d["subject"])
		}
		if os.Args[2] == "attrs" {
			attrs, ds := f.Body.JustAttributes()
			names := []string{}
			for n := range attrs {
				names = append(names, n)
			}
			sort.Strings(names)
			for _, n := range names {
				fmt.Printf("attr %s %s\n", n, rng(attrs[n].Range))
			}
			for _, d := range diags(ds) {
				fmt.Printf("diag %v %q %q %v\n", d["severity"], d["summary"], d["detail"], d["subject"])
			}
			return
		}
		var js struct {
			Attributes []struct {
				Name     string
				Required bool
			}
			Blocks []struct {
				Type   string
				Labels []string
			}
		}
		if err := json.Unmarshal([]byte(os.Args[2]), &js); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		schema := &hcl.BodySchema{}
		for _, a := range js.Attributes {
			schema.Attributes = append(schema.Attributes, hcl.AttributeSchema{Name: a.Name, Required: a.Required})
		}
		for _, b := range js.Blocks {
			schema.Blocks = append(schema.Blocks, hcl.BlockHeaderSchema{Type: b.Type, LabelNames: b.Labels})
		}
		var content *hcl.BodyContent
		var cds hcl.Diagnostics
		if len(os.Args) > 4 && os.Args[4] == "partial" {
			content, _, cds = f.Body.PartialContent(schema)
		} else {
			content, cds = f.Body.Content(schema)
		}
		names := []string{}
		for n := range content.Attributes {
			names = append(names, n)
		}
		sort.Strings(names)
		for _, n := range names {
			fmt.Printf("attr %s %s\n", n, rng(content.Attributes[n].Range))
		}
		for _, b := range content.Blocks {
			fmt.Printf("block %s %v %s\n", b.Type, b.Labels, rng(b.DefRange))
		}
		fmt.Printf("missing %s\n", rng(content.MissingItemRange))
		for _, d := range diags(cds) {
			fmt.Printf("diag %v %q %q %v\n", d["severity"], d["summary"], d["detail"], d["subject"])
		}
		fmt.Printf("text %s\n", cds.Error())
	case "bench":
		p := hclparse.NewParser()
		total := 0
		start := time.Now()
		errs := 0
		for _, path := range os.Args[2:] {
			src, err := ioutil.ReadFile(path)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			total += len(src)
			_, ds := p.ParseHCL(src, path)
			if ds.HasErrors() {
				errs++
			}
		}
		secs := time.Since(start).Seconds()
		var ru syscall.Rusage
		syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
		// The peak of this program's own memory (VmHWM), which unlike the
		// rusage figure cannot include the parent's before exec.
		hwm := 0
		if status, err := ioutil.ReadFile("/proc/self/status"); err == nil {
			for _, line := range strings.Split(string(status), "\n") {
				if strings.HasPrefix(line, "VmHWM:") {
					fmt.Sscanf(strings.TrimSpace(strings.TrimPrefix(line, "VmHWM:")), "%d", &hwm)
				}
			}
		}
		fmt.Printf("{\"bytes\": %d, \"seconds\": %f, \"peak_rss_kb\": %d, \"peak_hwm_kb\": %d, \"files_with_errors\": %d}\n", total, secs, ru.Maxrss, hwm, errs)
	case "fmtcheck":
		total, changed := 0, 0
		start := time.Now()
		for _, path := range os.Args[2:] {
			src, err := ioutil.ReadFile(path)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			total += len(src)
			if _, ds := hclsyntax.ParseConfig(src, path, hcl.InitialPos); ds.HasErrors() {
				fmt.Fprintln(os.Stderr, ds.Error())
				os.Exit(1)
			}
			if !bytes.Equal(hclwrite.Format(src), src) {
				changed++
			}
		}
		fmt.Printf("{\"bytes\": %d, \"seconds\": %f, \"files_changed\": %d}\n", total, time.Since(start).Seconds(), changed)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
