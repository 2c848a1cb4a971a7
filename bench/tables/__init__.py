"""The tables bench/run.py prints, one module per kind of table.

languages   a program in quorvex, CPython and Lua 5.4 side by side (language_rows holds its rows)
growth      the per-element cost of the sequence rows at their size against a tenth of it
memory      the bytes a structure takes in an engine against the same structure in CPython
pairs       a language form against the same algorithm written by hand in the language
parse_edn   parse_edn against json.loads and orjson.loads
pacing      the alloc loop in an engine that holds something for the collector, against an empty one
aging       the alloc loop in an engine that has run many forms, against a fresh one

Each table module has ROWS (every row with a name, a title and a note), LIST_TAG (what --list
adds after a title) and print_table(rows, run, notes), which measures and prints the rows and
answers whether one of them was wrong. The modules whose rows measure in a child process of their
own have CHILD_OPTION and run_child(name, args), the child's side.
"""
