#!/usr/bin/env python3
"""Finds temporaries that g++ 12 destroys twice when they are made inside a co_await
expression: lambdas with captures and brace-initialised objects (T{...}). Such a temporary
must be named first (auto job = [..]{..}; co_await Run(std::move(job));).
Exit status 1 and one line per place when any is found."""
import os
import re
import sys

STMT = re.compile(r'co_await\b(.*?);', re.S)
LAMBDA = re.compile(r'\[([^\[\]]*)\]\s*(\([^()]*\))?\s*(mutable)?\s*(noexcept)?\s*(->\s*[^{;]*?)?\{')
BRACED = re.compile(r'([A-Za-z_][\w:]*(?:<[^;{}()]*>)?)\s*\{')
KEYWORDS = {'else', 'do', 'try', 'mutable', 'noexcept', 'const', 'return', 'co_return',
            'co_await', 'co_yield', 'default', 'struct', 'class', 'namespace', 'operator'}
TRIVIAL_CAPTURES = re.compile(r'^(&|this|&\w+|\*this)(\s*,\s*(&\w+|this))*$')
# Types whose destructor does nothing: a second destruction is harmless.
TRIVIAL_TYPES = {'error_code', 'monostate', 'milliseconds', 'seconds', 'nanoseconds',
                 'microseconds', 'duration', 'time_point'}


def scan(root):
    found = []
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(('build', '.git'))]
        for f in files:
            if not f.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(base, f)
            text = open(path, encoding='utf-8', errors='replace').read()
            # Comments and string literals hold no code.
            code = re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                          lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text, flags=re.S)
            for m in STMT.finditer(code):
                body = re.split(r'\bco_return\b|\breturn\b', m.group(1))[0]
                line = code.count('\n', 0, m.start()) + 1
                rest = body
                for lm in LAMBDA.finditer(body):
                    cap = lm.group(1).strip()
                    if cap and not TRIVIAL_CAPTURES.match(cap):
                        found.append(f'{path}:{line}: lambda with captures [{cap}] inside co_await')
                    rest = rest.replace(lm.group(0), ' ' * len(lm.group(0)), 1)
                # Only the part before the first remaining '{' of a lambda body or block
                # is the argument list proper; braced initialisers there are the hazard.
                for bm in BRACED.finditer(rest):
                    name = bm.group(1).split('::')[-1].split('<')[0]
                    if name in KEYWORDS or name in TRIVIAL_TYPES:
                        continue
                    found.append(f'{path}:{line}: braced temporary {bm.group(1)}{{...}} inside co_await')
    return found


if __name__ == '__main__':
    root = sys.argv[1] if len(sys.argv) > 1 else '.'
    hits = scan(root)
    for h in hits:
        print(h)
    sys.exit(1 if hits else 0)
