#!/usr/bin/python3
# Writes the HTML mail of html/ and hostile/ (run from anywhere with Debian's
# python3; the files are checked in, so this only runs when a case changes).
# Every hostile payload tries to reach the canary host canary.kestrelle.test,
# so a render that loads or runs anything shows up at the recording stub.
import email.policy
import os
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
CANARY = "http://canary.kestrelle.test"
PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def message(subject, html, related=None):
    m = EmailMessage(policy=email.policy.SMTP)
    m["From"] = "Mallory <mallory@example.net>"
    m["To"] = "Bob <bob@example.org>"
    m["Subject"] = subject
    m["Date"] = "Tue, 01 Sep 2026 10:00:00 +0000"
    m["Message-ID"] = "<%s@example.net>" % subject.replace(" ", "-")
    m.set_content(html, subtype="html", charset="utf-8", cte="quoted-printable")
    if related:
        import base64
        m.add_related(base64.b64decode(PNG), maintype="image", subtype="png", cid="<%s>" % related)
    return m


HOSTILE = {
    "script": '<p>hi</p><script>new Image().src="%s/script"</script><script src="%s/script.js"></script>',
    "event-handlers": '<img src="x" onerror="fetch(\'%s/onerror\')"><body onload="fetch(\'%s/onload\')">'
                      '<div onmouseover="location=\'%s/over\'">hover</div>',
    "iframe": '<iframe src="%s/iframe"></iframe><frameset><frame src="%s/frame"></frameset>'
              '<object data="%s/object"></object><embed src="%s/embed">',
    "javascript-url": '<a href="javascript:fetch(\'%s/js\')">a</a><a href="  JaVa\tScRiPt:fetch(\'%s/js2\')">b</a>'
                      '<a href="&#106;avascript:fetch(\'%s/js3\')">c</a><img src="vbscript:x(\'%s/vb\')">',
    "base": '<base href="%s/base/"><a href="relative">rel</a><img src="pic.png">',
    "meta-refresh": '<meta http-equiv="refresh" content="0;url=%s/refresh"><meta charset="utf-8"><p>x</p>',
    "form": '<form action="%s/form" method="post"><input name="q" value="secret"><button formaction="%s/button">go'
            '</button><textarea>t</textarea></form>',
    "svg": '<svg><image href="%s/svg-image"/><script>fetch("%s/svg")</script><a xlink:href="%s/svg-a">s</a></svg>'
           '<math><mtext><img src="%s/math"></mtext></math>',
    "css-escapes": '<style>p { background: u\\72l(%s/escaped) } div { background-image: url( "%s/quoted" ) }'
                   ' @import "%s/import.css"; @font-face { src: url(%s/font) } .f { position: fixed; top: 0 }'
                   ' span { behavior: url(%s/htc); -moz-binding: url(%s/xbl) }</style>'
                   '<p>p</p><div>d</div><span class="f">fixed</span>'
                   '<b style="background:url(%s/inline);x:expression(fetch(\'%s/expr\'))">b</b>'
                   '<i style="background-image: image-set(\'%s/set\' 1x)">i</i>'
                   '<u style="back/**/ground: u/**/rl(%s/comment)">u</u>',
    "srcset": '<img srcset="%s/srcset 1x, %s/srcset2 2x" src="data:image/png;base64,' + PNG + '">'
              '<picture><source srcset="%s/source"><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw="></picture>'
              '<video poster="%s/poster"></video>',
    "relative": '<a href="/api/logout">logout</a><a href="#top">top</a><a href="?x=1">q</a>'
                '<img src="/api/keys"><img src="../x.png"><div background="bg.png">d</div>',
    "scheme-relative": '<a href="//%s/a">a</a><img src="//%s/img"><img src="\\\\%s/backslash">',
    "data-attrs": '<div data-action="%s/data" id="app" class="modal open" style="color:red">d</div>',
    "cid": '<p><img src="cid:logo@example.net"><img src="cid:unknown@example.net"></p>',
}

HTML = {
    "newsletter": """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Letter</title>
<style>
body { background-color: #eeeeee; }
.wrap { width: 600px; }
td.cell { padding: 8px; text-align: center; vertical-align: top; }
#hero { color: #333333 !important; }
p + p { margin-top: 0; }
a:hover { color: red; }
@media (max-width: 600px) { .wrap { width: 100%%; } }
</style></head>
<body><table class="wrap" cellpadding="0" cellspacing="0"><tr><td class="cell" id="hero">
<img src="%s/remote-logo.png" width="120" alt="logo"><p>Hello&nbsp;reader</p><p>Second</p>
<a href="https://example.com/read">Read more</a></td></tr></table></body></html>""",
}


def write(folder, name, msg):
    path = os.path.join(HERE, folder, name + ".eml")
    with open(path, "wb") as f:
        f.write(msg.as_bytes())


for name, html in HOSTILE.items():
    filled = html.replace("%s", CANARY)
    write("hostile", name, message("hostile " + name, filled, "logo@example.net" if name == "cid" else None))
for name, html in HTML.items():
    write("html", name, message(name, html.replace("%%", "%").replace("%s", CANARY)))
