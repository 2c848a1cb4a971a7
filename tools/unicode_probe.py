"""Prints one line per probe of the quorvex module's Unicode behaviour where it rests on ICU, each
with a digest of the answers over every Unicode scalar value: `upper-case` and `lower-case`, the
regular expressions' classes (`[\\W]` inside a class is ICU's set, the others the engine's own
tables), and which characters a path name may hold and which a path skips as white space.

tools/check_wheel.py compares these lines between a wheel, which carries an ICU without its data
library, and a module that uses the system's ICU with its data.
"""

import hashlib

import quorvex

CHUNK = 4096
SCALARS = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
CHUNKS = ["".join(map(chr, SCALARS[i:i + CHUNK])) for i in range(0, len(SCALARS), CHUNK)]

PATTERNS = [r"[\W]+", r"[^\W\d]+", r"[\w]+", r"\W+", r"\w+", r"\d+", r"\s+", r"\p{L}+",
            r"\p{Lu}+", r"\p{Nd}+", r"\p{Greek}+", r"(?i)[σς]+"]

# For each character of a text, a letter: whether a path name may hold it (n), whether a path
# skips it as white space (s), or neither (-).
PATH_CHARACTERS = """
(defn path-name? [c]
  (with-handler [exn] :handle (raise [e k] false)
    (= 1 (view (xpath (str "/k" c)) {(keyword (str "k" c)) 1}))))
(defn path-space? [c]
  (with-handler [exn] :handle (raise [e k] false)
    (not (nil? (view (xpath (str "/*[.a" c "= 1]")) [{:a 1}])))))
(defn path-characters [chars]
  (apply str (map (fn [c] (if (path-name? c) "n" (if (path-space? c) "s" "-"))) chars)))
"""


def digest(name, answers):
    h = hashlib.sha256()
    for answer in answers:
        h.update(repr(answer).encode("utf-8", "surrogatepass"))
        h.update(b"\0")
    print(f"{name} {h.hexdigest()}", flush=True)


def main():
    engine = quorvex.Engine.bare()
    engine.eval(PATH_CHARACTERS)

    def each_chunk(form):
        for text in CHUNKS:
            engine.define("text", text)
            engine.define("chars", list(text))
            yield engine.eval(form)

    digest("upper-case", each_chunk("(upper-case text)"))
    digest("lower-case", each_chunk("(lower-case text)"))
    for pattern in PATTERNS:
        engine.define("pattern", pattern)
        engine.eval("(do (def rx (re-pattern pattern)) nil)")
        digest(f"re-seq:{pattern}", each_chunk("(re-seq rx text)"))
    digest("path-characters", each_chunk("(path-characters chars)"))


if __name__ == "__main__":
    main()
