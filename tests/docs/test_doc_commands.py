"""The commands of README.md, router/README.md and docs/*.md, run as written.

Each fenced ```sh block runs with bash -eu -o pipefail from the top of the
checkout, unless an HTML comment on the line right before its fence says
otherwise:

  <!-- docs-test: skip: REASON -->   not run; REASON says why (it runs on a
                                     router, takes an hour, is interactive)
  <!-- docs-test: needs PATH... -->  run only when every PATH (relative to
                                     the checkout) exists, else reported as
                                     skipped

Whether run or not, a block may name only repository paths that exist and
presets that CMakePresets.json defines; the prose may name only paths and
link only to files that exist; and README.md links to every file of docs/.

Run as: test_doc_commands.py SOURCE_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = None
BLOCK_TIMEOUT = 600

# The top-level folders whose paths the documents name.
REPO_DIRS = ("scripts", "router", "tests", "packaging", "docs", "bench",
             "fuzz", "demo", "cmake", "src")
REPO_PATH = re.compile(r"(?<![\w./~-])((?:%s)/[\w./-]*\w)" % "|".join(REPO_DIRS))
MARKER = re.compile(r"^<!--\s*docs-test:\s*(.*?)\s*-->$")
LINK = re.compile(r"\]\(([^)\s]+)\)")
PRESET = re.compile(r"--preset[ =](\S+)")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")


def documents(source):
  """The documents, as paths relative to SOURCE."""
  names = ["README.md", "router/README.md"]
  docs = os.path.join(source, "docs")
  if os.path.isdir(docs):
    names += sorted("docs/" + n for n in os.listdir(docs) if n.endswith(".md"))
  return [n for n in names if os.path.exists(os.path.join(source, n))]


def parse(text):
  """(blocks, prose) of a Markdown text: blocks as (line, language, marker,
  body), prose as the lines outside every fence."""
  blocks, prose = [], []
  lines = text.split("\n")
  i = 0
  while i < len(lines):
    m = FENCE.match(lines[i])
    if not m:
      prose.append(lines[i])
      i += 1
      continue
    start, lang = i + 1, m.group(2)
    marker = None
    j = i - 1
    while j >= 0 and not lines[j].strip():
      j -= 1
    if j >= 0:
      mm = MARKER.match(lines[j].strip())
      marker = mm.group(1) if mm else None
    body = []
    i += 1
    while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
      body.append(lines[i])
      i += 1
    i += 1
    blocks.append((start, lang, marker, textwrap.dedent("\n".join(body))))
  return blocks, prose


def missing_paths(text, source):
  """The repository paths TEXT names that do not exist under SOURCE."""
  out = []
  for p in REPO_PATH.findall(text):
    if not os.path.exists(os.path.join(source, p.rstrip("."))):
      out.append(p)
  return out


def presets(source):
  with open(os.path.join(source, "CMakePresets.json")) as f:
    data = json.load(f)
  names = set()
  for kind in ("configurePresets", "buildPresets", "testPresets"):
    names.update(p["name"] for p in data.get(kind, []))
  return names


def check_document(name, source, run=True):
  """(problems, ran, skipped) of document NAME under SOURCE: texts of what
  is wrong, and the blocks run and not run, as "NAME:LINE"."""
  with open(os.path.join(source, name)) as f:
    blocks, prose = parse(f.read())
  known = presets(source)
  problems, ran, skipped = [], [], []
  here = os.path.dirname(os.path.join(source, name))
  for line in prose:
    for code in re.findall(r"`([^`]+)`", line):
      problems += ["%s: no such path: %s" % (name, p)
                   for p in missing_paths(code, source)]
    for target in LINK.findall(line):
      if re.match(r"^[a-z]+:|^#", target):
        continue
      if not os.path.exists(os.path.join(here, target.split("#")[0])):
        problems.append("%s: a link to a missing file: %s" % (name, target))
  for start, lang, marker, body in blocks:
    where = "%s:%d" % (name, start)
    if lang != "sh":
      continue
    problems += ["%s: no such path: %s" % (where, p)
                 for p in missing_paths(body, source)]
    problems += ["%s: no preset %s" % (where, p)
                 for p in PRESET.findall(body) if p not in known]
    if marker is not None:
      if marker.startswith("skip"):
        if not marker[len("skip"):].strip(" :"):
          problems.append("%s: a skip without a reason" % where)
        skipped.append(where)
        continue
      if marker.startswith("needs "):
        needed = marker.split()[1:]
        if not all(os.path.exists(os.path.join(source, p)) for p in needed):
          skipped.append(where)
          continue
      else:
        problems.append("%s: unknown marker %r" % (where, marker))
        continue
    if not run:
      continue
    try:
      out = subprocess.run(["bash", "-eu", "-o", "pipefail", "-c", body],
                           cwd=source, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired:
      problems.append("%s: still running after %d s" % (where, BLOCK_TIMEOUT))
      continue
    ran.append(where)
    if out.returncode != 0:
      problems.append("%s: exit status %d:\n%s\n%s" % (
          where, out.returncode, body, (out.stdout + out.stderr)[-2000:]))
  return problems, ran, skipped


class Documents(unittest.TestCase):

  def test_every_command_runs_or_says_why_not(self):
    names = documents(SOURCE)
    self.assertIn("README.md", names)
    problems = []
    for name in names:
      p, ran, skipped = check_document(name, SOURCE)
      problems += p
      for w in ran:
        print("ran      " + w)
      for w in skipped:
        print("not run  " + w)
    self.assertEqual(problems, [], "\n\n".join(problems))

  def test_readme_links_every_developer_document(self):
    with open(os.path.join(SOURCE, "README.md")) as f:
      readme = f.read()
    linked = set(re.findall(r"\]\((docs/[^)#]+)", readme))
    for name in documents(SOURCE):
      if name.startswith("docs/"):
        self.assertIn(name, linked)


class Checker(unittest.TestCase):
  """The checker itself, on small documents: it must find each fault."""

  def setUp(self):
    self.root = tempfile.mkdtemp(prefix="kelod-docs-")
    self.addCleanup(shutil.rmtree, self.root)
    os.makedirs(os.path.join(self.root, "scripts"))
    with open(os.path.join(self.root, "scripts", "ok.sh"), "w") as f:
      f.write("#!/bin/sh\necho ok\n")
    os.chmod(os.path.join(self.root, "scripts", "ok.sh"), 0o755)
    with open(os.path.join(self.root, "CMakePresets.json"), "w") as f:
      json.dump({"configurePresets": [{"name": "ci"}]}, f)

  def check(self, text):
    with open(os.path.join(self.root, "README.md"), "w") as f:
      f.write(text)
    return check_document("README.md", self.root)

  def test_faults_found_and_good_blocks_pass(self):
    fence = "```"
    cases = [
        # (document, a problem that must be reported or None, run, not run)
        (fence + "sh\nscripts/ok.sh\n" + fence + "\n", None, 1, 0),
        (fence + "sh\nfalse\n" + fence + "\n", "exit status 1", 1, 0),
        (fence + "sh\nscripts/gone.sh\n" + fence + "\n",
         "no such path: scripts/gone.sh", 1, 0),
        (fence + "sh\ncmake --preset nosuch\n" + fence + "\n",
         "no preset nosuch", 1, 0),
        ("<!-- docs-test: skip -->\n" + fence + "sh\nscripts/ok.sh\n" + fence,
         "a skip without a reason", 0, 1),
        ("<!-- docs-test: skip: on a router -->\n" + fence +
         "sh\nopkg install x\n" + fence, None, 0, 1),
        ("<!-- docs-test: skip: long -->\n" + fence + "sh\nscripts/gone.sh\n" +
         fence, "no such path: scripts/gone.sh", 0, 1),
        ("<!-- docs-test: needs build/x -->\n" + fence + "sh\nfalse\n" + fence,
         None, 0, 1),
        ("<!-- docs-test: needs scripts/ok.sh -->\n\n" + fence +
         "sh\nfalse\n" + fence, "exit status 1", 1, 0),
        ("<!-- docs-test: sometimes -->\n" + fence + "sh\ntrue\n" + fence,
         "unknown marker", 0, 0),
        ("Run `scripts/gone.sh` first.\n", "no such path: scripts/gone.sh", 0, 0),
        ("Run `scripts/ok.sh`, or `router/<arch>/x`, or `/usr/scripts/x`.\n",
         None, 0, 0),
        ("See [the page](docs/gone.md#top).\n",
         "a link to a missing file: docs/gone.md#top", 0, 0),
        ("See [the page](https://example.net/x) and [here](#top).\n",
         None, 0, 0),
        (fence + "\nnot a command\n" + fence + "\n", None, 0, 0),
    ]
    for text, problem, runs, skips in cases:
      with self.subTest(text=text):
        problems, ran, skipped = self.check(text)
        if problem is None:
          self.assertEqual(problems, [])
        else:
          self.assertTrue(any(problem in p for p in problems), problems)
        self.assertEqual((len(ran), len(skipped)), (runs, skips))


if __name__ == "__main__":
  SOURCE = os.path.abspath(sys.argv.pop(1))
  unittest.main(verbosity=2)
