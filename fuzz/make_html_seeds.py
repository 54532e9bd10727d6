#!/usr/bin/python3
"""Writes the seed corpora of html_scan_fuzz, pool_fuzz and
browser_text_fuzz (see the input formats at the top of those files). Run from
anywhere; rewrites its own seeds in fuzz/corpus/html_scan/, fuzz/corpus/pool/
and fuzz/corpus/browser_text/ and keeps the other files there (inputs that
fuzzing found)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

documents = {
    "page": b"<!DOCTYPE html><html><head><title>T &amp; t</title><style>p{}</style></head>"
            b"<body class=\"x y\" data-a='1'><p>a <b>b</b> c<br/><!-- x --><img src=a.png alt>"
            b"</p><a href=\"?q=1&amp;r=2\"\n>l</a><script>if(a<b)x=\"</script>\";</script></body></html>",
    "quotes_line_mode": b"<a title=\"x\ny>z\">t</a><a title=\"x\ny z\"><a t=\"<x\n\">",
    "unclosed_quote": b"<p><a title=\"x><b>",
    "comments": b"<!----><b><!-->x--><i><!---> <b> --><!-- open <b>",
    "cut_short": b"<p<q>x</p></p<b></p x></p/></p >",
    "attributes": b"<a x=\"1\"y=\"2\"><input disabled><A HREF=X><a x = \"1\" ><a x=a\"b/c'd=e><a x=><a =x>",
    "nesting": b"<div><span><b>x</div></b></span><x><x\x80></x></x>",
    "declarations": b"<?xml version=\"1.0\"?><![CDATA[x<y]]><!a=b><p><!x \"<p>\" ><i><!x -- <p> -- ><i><!>",
    "text": b"I <3 you <b>x</b> < p>a <= b<\x80x>",
    "references": b"<a v=\"&amp;&amp &#38;&#x26;&ampx&AMP;&nbsp;&#65&#X41;&#0;&#128;&#;&#x;&\">",
    "void_and_stray": b"<p>" + b"<br>" * 50 + b"</p>" * 50,
    "many_attrs": b"<div " + b" ".join(b"a%d='%s'" % (i, b"v" * (i * 20)) for i in range(20)) + b">",
    "ends_in_tag": b"<p>x<a b=\"",
    "ends_in_decl": b"<p>x<!--",
}

pieces = {
    "refs": bytes([255]) + b"".join(bytes([2, len(s)]) + s for s in [
        b"&amp;", b"&amp x", b"&amp", b"&#38;", b"&#x26;", b"&ampx", b"&AMP;", b"&nbsp;", b"&am",
        b"&#65;", b"&#65", b"&#x41;", b"&#00000065;", b"&#65abc", b"&#X41;", b"&#0;", b"&#128;",
        b"&#233;", b"&#;", b"&#x;", b"&#" + b"6" * 100, b"a&", b"&apos;&quot;&gt;&lt;"]),
    "lower": bytes([15]) + bytes([1, 10]) + b"AbC-Z[@`{\x00" + bytes([3, 5]) + b"&AMP;",
    "growth": bytes([255]) + bytes([0, 5]) + b"First" + bytes([2, 250]) + b"v" * 250 +
              bytes([2, 250]) + b"&amp;" * 50 + bytes([4, 0]) + bytes([0, 200]) + b"w" * 200,
    "small_frame": bytes([0]) + bytes([2, 3]) + b"&#1" + bytes([1, 0]) + bytes([2, 1]) + b"&",
}

# Documents for browser_text_fuzz: the tokenizer's states and the tree
# context's switches.
browser = {
    "tags": b"<body><p data-\xc3\xa9=\"v\">a<a title=\"x>y\" b=c'd>b</a x>a < b<3</>c</ x><?p?>",
    "comments": b"<body>a<!---->b<!-->c<!--->d<!-- x --!>e<!-- y -- >z-->f<!DOCTYPE a \"b>c\">g",
    "raw": b"<body><title>a</titl<b></TITLE >b<xmp><i></xmp>c<iframe>d</iframe><noscript><!--"
           b"</noscript>x-->e<textarea>f</textarea>g",
    "script": b"<body><div><script>var t = \"</div>\"; n = 1;</script>a<script><!--<script>x"
              b"</script>y-->z</script>b<script><!-- c </script>d",
    "foreign": b"<body><svg><g><![CDATA[a<b>]]></g><style><a title=\"</style>x\">y</a></style>"
               b"<desc><script>s</script>t</desc><p>u<style>v</style></svg>w<math><mi>m</mi>"
               b"<annotation-xml encoding=\"text/html\"><xmp>q</xmp></annotation-xml></math>z",
    "select": b"<body><select><style><!--</style>x--></select>y<template><svg></template>"
              b"<![CDATA[>z]]>w<pre>\r\nv<plaintext>u",
}

for folder, seeds in (("html_scan", documents), ("pool", pieces), ("browser_text", browser)):
    out = os.path.join(HERE, "corpus", folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds), out))
