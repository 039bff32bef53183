# Writes the named character references of HTML as Python's html.entities has them (the WHATWG
# list), one C++ initialiser a line: the name with its ";", and the characters as UTF-8. The tag
# tests take the list from here rather than from the program's own table.
import html.entities
import sys


def cpp_string(text):
    return '"' + "".join("\\x%02x" % b for b in text.encode("utf-8")) + '"'


with open(sys.argv[1], "w", encoding="utf-8") as out:
    for name, value in sorted(html.entities.html5.items()):
        if name.endswith(";"):
            out.write("{%s, %s},\n" % (cpp_string(name), cpp_string(value)))
