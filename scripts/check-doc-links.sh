#!/bin/sh
# Checks every link of README.md and docs/*.md that stays in the repository:
# the file it names must exist and, with a #fragment, hold a heading whose
# GitHub anchor is that fragment. Links to web addresses are not followed.
# Run from anywhere; prints each broken link and exits 1 if there is one.
set -eu
cd "$(dirname "$0")/.."
exec python3 - <<'EOF'
import glob, os, re, sys, unicodedata

FENCE = re.compile(r'^\s*(```|~~~)')

def prose(text):
    """The text with fenced code blocks and code spans blanked out, lines kept."""
    lines, inside = [], False
    for line in text.split('\n'):
        if FENCE.match(line):
            inside = not inside
            lines.append('')
        else:
            lines.append('' if inside else line)
    return re.sub(r'`[^`\n]*`', lambda m: 'x' * len(m.group(0)), '\n'.join(lines))

def slug(heading):
    # GitHub: lower case, drop what is neither a letter, a mark, a digit, a
    # connector (_), a space nor a hyphen, then each space becomes a hyphen.
    text = heading.strip().lower()
    kept = ''.join(c for c in text
                   if c in ' -' or unicodedata.category(c)[0] in 'LMN' or unicodedata.category(c) == 'Pc')
    return kept.replace(' ', '-')

def anchors(path):
    found, seen, inside = set(), {}, False
    with open(path, encoding='utf-8') as f:
        for line in f.read().split('\n'):
            if FENCE.match(line):
                inside = not inside
                continue
            m = None if inside else re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
            if m:
                base = slug(m.group(1))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f'{base}-{n}')
    return found

LINK = re.compile(r'\]\(([^()\s]+)\)')
broken, cache = 0, {}
for source in ['README.md'] + sorted(glob.glob('docs/*.md')):
    with open(source, encoding='utf-8') as f:
        text = prose(f.read())
    for m in LINK.finditer(text):
        target = m.group(1)
        if re.match(r'^[a-z][a-z0-9+.-]*:', target):
            continue
        line = text.count('\n', 0, m.start()) + 1
        file, _, fragment = target.partition('#')
        path = os.path.normpath(os.path.join(os.path.dirname(source), file)) if file else source
        if not os.path.exists(path):
            print(f'{source}:{line}: {target}: no such file {path}')
            broken += 1
            continue
        if fragment and path.endswith('.md'):
            if path not in cache:
                cache[path] = anchors(path)
            if fragment not in cache[path]:
                print(f'{source}:{line}: {target}: no heading with that anchor in {path}')
                broken += 1
print(f'{broken} broken link(s)' if broken else 'every link resolves')
sys.exit(1 if broken else 0)
EOF
