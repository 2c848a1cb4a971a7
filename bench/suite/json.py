"""Json, the Are We Fast Yet macro benchmark: a recursive-descent JSON parser.

The parser follows the suite's (after minimal-json): one character of look-ahead, a capture of the
text of strings and numbers with escapes resolved through a buffer, line and column kept for
errors. Its input is a fixed JSON text shaped like the suite's (the operations of a web UI
protocol). run(n) parses the text n times and answers the number of operations and a summary of
the last parse: counts of objects, arrays, strings, integers, floats and literals, the sum of the
integers and the total length of the strings and keys.
"""

SIZE = 150
SMALL = 2


class ParseError(Exception):
    pass


class Parser:
    def __init__(self, text):
        self.input = text
        self.index = -1
        self.line = 1
        self.column = 0
        self.current = None
        self.capture_buffer = ""
        self.capture_start = -1

    def parse(self):
        self.read()
        self.skip_white_space()
        result = self.read_value()
        self.skip_white_space()
        if self.current is not None:
            raise self.error("Unexpected character")
        return result

    def read_value(self):
        c = self.current
        if c == "n":
            return self.read_literal("null", None)
        if c == "t":
            return self.read_literal("true", True)
        if c == "f":
            return self.read_literal("false", False)
        if c == '"':
            return self.read_string()
        if c == "[":
            return self.read_array()
        if c == "{":
            return self.read_object()
        if c == "-" or c is not None and "0" <= c <= "9":
            return self.read_number()
        raise self.expected("value")

    def read_array(self):
        self.read()
        array = []
        self.skip_white_space()
        if self.read_char("]"):
            return array
        while True:
            self.skip_white_space()
            array.append(self.read_value())
            self.skip_white_space()
            if not self.read_char(","):
                break
        if not self.read_char("]"):
            raise self.expected("',' or ']'")
        return array

    def read_object(self):
        self.read()
        obj = {}
        self.skip_white_space()
        if self.read_char("}"):
            return obj
        while True:
            self.skip_white_space()
            name = self.read_name()
            self.skip_white_space()
            if not self.read_char(":"):
                raise self.expected("':'")
            self.skip_white_space()
            obj[name] = self.read_value()
            self.skip_white_space()
            if not self.read_char(","):
                break
        if not self.read_char("}"):
            raise self.expected("',' or '}'")
        return obj

    def read_name(self):
        if self.current != '"':
            raise self.expected("name")
        return self.read_string()

    def read_literal(self, word, value):
        self.read()
        for ch in word[1:]:
            if not self.read_char(ch):
                raise self.expected(f"'{ch}'")
        return value

    def read_string(self):
        self.read()
        self.start_capture()
        while self.current != '"':
            if self.current == "\\":
                self.pause_capture()
                self.read_escape()
                self.start_capture()
            elif self.current is None or self.current < " ":
                raise self.expected("valid string character")
            else:
                self.read()
        string = self.end_capture()
        self.read()
        return string

    ESCAPES = {'"': '"', "/": "/", "\\": "\\", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}

    def read_escape(self):
        self.read()
        c = self.current
        if c in self.ESCAPES:
            self.capture_buffer += self.ESCAPES[c]
        elif c == "u":
            digits = ""
            for _ in range(4):
                self.read()
                if not self.is_hex_digit():
                    raise self.expected("hexadecimal digit")
                digits += self.current
            self.capture_buffer += chr(int(digits, 16))
        else:
            raise self.expected("valid escape sequence")
        self.read()

    def read_number(self):
        self.start_capture()
        self.read_char("-")
        first = self.current
        if not self.read_digit():
            raise self.expected("digit")
        if first != "0":
            while self.read_digit():
                pass
        fraction = self.read_fraction()
        exponent = self.read_exponent()
        text = self.end_capture()
        return float(text) if fraction or exponent else int(text)

    def read_fraction(self):
        if not self.read_char("."):
            return False
        if not self.read_digit():
            raise self.expected("digit")
        while self.read_digit():
            pass
        return True

    def read_exponent(self):
        if not self.read_char("e") and not self.read_char("E"):
            return False
        if not self.read_char("+"):
            self.read_char("-")
        if not self.read_digit():
            raise self.expected("digit")
        while self.read_digit():
            pass
        return True

    def read_char(self, ch):
        if self.current != ch:
            return False
        self.read()
        return True

    def read_digit(self):
        if not self.is_digit():
            return False
        self.read()
        return True

    def skip_white_space(self):
        while self.is_white_space():
            self.read()

    def read(self):
        if self.current == "\n":
            self.line += 1
            self.column = 0
        self.index += 1
        if self.index < len(self.input):
            self.current = self.input[self.index]
            self.column += 1
        else:
            self.current = None

    def start_capture(self):
        self.capture_start = self.index

    def pause_capture(self):
        self.capture_buffer += self.input[self.capture_start:self.index]
        self.capture_start = -1

    def end_capture(self):
        captured = self.input[self.capture_start:self.index]
        if self.capture_buffer:
            captured = self.capture_buffer + captured
            self.capture_buffer = ""
        self.capture_start = -1
        return captured

    def expected(self, what):
        if self.current is None:
            return self.error("Unexpected end of input")
        return self.error("Expected " + what)

    def error(self, message):
        return ParseError(f"{message} at {self.line}:{self.column}")

    def is_white_space(self):
        return self.current in (" ", "\t", "\n", "\r")

    def is_digit(self):
        return self.current is not None and "0" <= self.current <= "9"

    def is_hex_digit(self):
        c = self.current
        return c is not None and ("0" <= c <= "9" or "a" <= c <= "f" or "A" <= c <= "F")


def summarize(value, acc):
    """acc: objects, arrays, strings, integers, floats, literals, integer sum, text length."""
    if isinstance(value, dict):
        acc[0] += 1
        for k, v in value.items():
            acc[7] += len(k)
            summarize(v, acc)
    elif isinstance(value, list):
        acc[1] += 1
        for v in value:
            summarize(v, acc)
    elif isinstance(value, str):
        acc[2] += 1
        acc[7] += len(value)
    elif value is None or isinstance(value, bool):
        acc[5] += 1
    elif isinstance(value, int):
        acc[3] += 1
        acc[6] += value
    else:
        acc[4] += 1
    return acc


def run(n):
    result = None
    for _ in range(n):
        result = Parser(RAP_BENCHMARK_MINIFIED).parse()
    return [len(result["operations"])] + summarize(result, [0] * 8)


RAP_BENCHMARK_MINIFIED = (
    '{"head":{"requestCounter":4,"cid":"rap-1234","version":3.25},"operations":[["set","w1",{"cursorL'
    'ocation":[0,0],"overflow":"hidden","exitConfirmation":null}],["create","w2","rwt.widgets.Composi'
    'te",{"parent":"w1","style":[],"bounds":[468,649,274,87],"tabIndex":36,"visibility":true,"enabled'
    '":true,"text":"Save","background":[15,69,151,255]}],["call","w2","setScrollPosition",{"x":722,"y'
    '":-30,"scale":1.5e2}],["create","w3","rwt.widgets.Tree",{"parent":"w1","style":["MULTI","H_SCROL'
    'L","BORDER"],"bounds":[941,766,366,288],"tabIndex":38,"visibility":true,"enabled":true,"backgrou'
    'nd":[54,181,35,255]}],["create","w4","rwt.widgets.Tree",{"parent":"w1","style":[],"bounds":[1194'
    ',254,322,170],"tabIndex":3,"visibility":true,"enabled":true,"text":"line one\\nline two"}],["list'
    'en","w4",{"Selection":true,"DefaultSelection":false}],["call","w4","setScrollPosition",{"x":103,'
    '"y":-47,"scale":1.5e2}],["create","w5","rwt.widgets.Tree",{"parent":"w2","style":[],"bounds":[37'
    '9,308,216,21],"tabIndex":32,"visibility":true,"enabled":true,"background":[200,225,91,255],"opac'
    'ity":0.38}],["create","w6","rwt.widgets.Menu",{"parent":"w4","style":["H_SCROLL"],"bounds":[638,'
    '388,77,204],"tabIndex":1,"visibility":true,"enabled":true,"text":"Save","font":[["Verdana","Luci'
    'da Sans","Arial","sans-serif"],16,false,false],"background":[126,139,199,255]}],["listen","w6",{'
    '"Selection":true,"DefaultSelection":true}],["create","w7","rwt.widgets.ToolItem",{"parent":"w3",'
    '"style":[],"bounds":[1075,501,41,179],"tabIndex":17,"visibility":true,"enabled":true,"font":[["V'
    'erdana","Lucida Sans","Arial","sans-serif"],9,true,false]}],["listen","w7",{"Selection":true,"De'
    'faultSelection":true}],["create","w8","rwt.widgets.Shell",{"parent":"w6","style":["FLAT","CHECK"'
    ',"MULTI"],"bounds":[1116,122,319,198],"tabIndex":46,"visibility":true,"enabled":true,"text":"Fil'
    'l the form \\"as is\\"","background":[254,130,199,255]}],["listen","w8",{"Selection":true,"Default'
    'Selection":true}],["create","w9","rwt.widgets.Text",{"parent":"w6","style":["FLAT","WRAP"],"boun'
    'ds":[973,559,148,132],"tabIndex":38,"visibility":false,"enabled":true,"opacity":0.71}],["create"'
    ',"w10","rwt.widgets.Label",{"parent":"w2","style":["BORDER","PUSH","CHECK"],"bounds":[141,192,32'
    '6,177],"tabIndex":5,"visibility":false,"enabled":true,"font":[["Verdana","Lucida Sans","Arial","'
    'sans-serif"],13,true,false]}],["listen","w10",{"Selection":true,"DefaultSelection":true}],["crea'
    'te","w11","rwt.widgets.Tree",{"parent":"w6","style":["PUSH"],"bounds":[715,665,10,135],"tabIndex'
    '":42,"visibility":true,"enabled":true,"font":[["Verdana","Lucida Sans","Arial","sans-serif"],13,'
    'false,false],"background":[144,47,231,255]}],["create","w12","rwt.widgets.Label",{"parent":"w4",'
    '"style":["FLAT","BORDER"],"bounds":[486,337,253,139],"tabIndex":11,"visibility":true,"enabled":t'
    'rue,"font":[["Verdana","Lucida Sans","Arial","sans-serif"],13,true,false]}],["listen","w12",{"Se'
    'lection":true,"DefaultSelection":false}],["call","w12","setScrollPosition",{"x":82,"y":-43,"scal'
    'e":1.5e2}],["create","w13","rwt.widgets.Label",{"parent":"w4","style":[],"bounds":[604,357,209,1'
    '93],"tabIndex":45,"visibility":true,"enabled":true,"text":"line one\\nline two","opacity":0.7}],['
    '"listen","w13",{"Selection":true,"DefaultSelection":false}],["create","w14","rwt.widgets.ToolIte'
    'm",{"parent":"w9","style":["CHECK","WRAP","MULTI"],"bounds":[584,256,30,209],"tabIndex":15,"visi'
    'bility":true,"enabled":true,"text":"Fill the form \\"as is\\"","font":[["Verdana","Lucida Sans","A'
    'rial","sans-serif"],12,true,false],"background":[221,97,18,255]}],["create","w15","rwt.widgets.T'
    'oolItem",{"parent":"w11","style":["H_SCROLL","FLAT"],"bounds":[1180,568,200,288],"tabIndex":31,"'
    'visibility":false,"enabled":true,"opacity":0.79}],["listen","w15",{"Selection":true,"DefaultSele'
    'ction":false}],["create","w16","rwt.widgets.Label",{"parent":"w3","style":["PUSH","H_SCROLL"],"b'
    'ounds":[719,363,285,292],"tabIndex":52,"visibility":true,"enabled":false,"customVariant":null}],'
    '["create","w17","rwt.widgets.Menu",{"parent":"w12","style":["CHECK","BORDER","PUSH"],"bounds":[1'
    '155,489,56,241],"tabIndex":21,"visibility":true,"enabled":true,"customVariant":null}],["create",'
    '"w18","rwt.widgets.Menu",{"parent":"w17","style":["BORDER","FLAT","V_SCROLL"],"bounds":[1069,509'
    ',394,99],"tabIndex":54,"visibility":false,"enabled":true,"text":"Open...","opacity":0.96}],["cre'
    'ate","w19","rwt.widgets.ToolItem",{"parent":"w6","style":["CHECK","FLAT","V_SCROLL"],"bounds":[6'
    '84,329,375,59],"tabIndex":13,"visibility":true,"enabled":false}],["create","w20","rwt.widgets.Me'
    'nu",{"parent":"w1","style":["V_SCROLL","BORDER","MULTI"],"bounds":[850,354,23,184],"tabIndex":52'
    ',"visibility":true,"enabled":true}],["listen","w20",{"Selection":true,"DefaultSelection":false}]'
    ',["create","w21","rwt.widgets.Menu",{"parent":"w14","style":["FLAT","V_SCROLL"],"bounds":[616,50'
    '8,101,109],"tabIndex":56,"visibility":true,"enabled":true,"font":[["Verdana","Lucida Sans","Aria'
    'l","sans-serif"],13,false,false]}],["create","w22","rwt.widgets.Text",{"parent":"w10","style":["'
    'H_SCROLL","BORDER"],"bounds":[269,506,247,79],"tabIndex":13,"visibility":true,"enabled":true,"te'
    'xt":"Open..."}],["create","w23","rwt.widgets.Composite",{"parent":"w17","style":["PUSH","FLAT"],'
    '"bounds":[557,114,72,48],"tabIndex":9,"visibility":true,"enabled":true}],["create","w24","rwt.wi'
    'dgets.Composite",{"parent":"w20","style":["WRAP","MULTI"],"bounds":[464,662,59,55],"tabIndex":29'
    ',"visibility":false,"enabled":true,"font":[["Verdana","Lucida Sans","Arial","sans-serif"],16,fal'
    'se,false]}],["listen","w24",{"Selection":true,"DefaultSelection":false}],["create","w25","rwt.wi'
    'dgets.Shell",{"parent":"w5","style":["PUSH","H_SCROLL","BORDER"],"bounds":[6,303,372,30],"tabInd'
    'ex":17,"visibility":true,"enabled":true,"text":"Help / About","font":[["Verdana","Lucida Sans","'
    'Arial","sans-serif"],13,false,false],"opacity":0.65}],["listen","w25",{"Selection":true,"Default'
    'Selection":false}],["create","w26","rwt.widgets.Label",{"parent":"w13","style":["WRAP","H_SCROLL'
    '"],"bounds":[199,626,222,95],"tabIndex":7,"visibility":false,"enabled":true,"background":[215,17'
    '4,71,255],"opacity":0.2,"customVariant":null}],["listen","w26",{"Selection":true,"DefaultSelecti'
    'on":false}],["create","w27","rwt.widgets.Tree",{"parent":"w4","style":["WRAP"],"bounds":[550,60,'
    '236,27],"tabIndex":21,"visibility":true,"enabled":true,"customVariant":null}],["create","w28","r'
    'wt.widgets.Tree",{"parent":"w22","style":["V_SCROLL","BORDER","CHECK"],"bounds":[787,343,368,65]'
    ',"tabIndex":30,"visibility":true,"enabled":true,"text":"Price: 5 EUR","opacity":0.64}],["listen"'
    ',"w28",{"Selection":true,"DefaultSelection":true}],["call","w28","setScrollPosition",{"x":497,"y'
    '":-47,"scale":1.5e2}],["create","w29","rwt.widgets.Text",{"parent":"w2","style":["FLAT","CHECK",'
    '"MULTI"],"bounds":[394,517,144,207],"tabIndex":21,"visibility":true,"enabled":true}],["listen","'
    'w29",{"Selection":true,"DefaultSelection":false}],["create","w30","rwt.widgets.Text",{"parent":"'
    'w18","style":["WRAP","PUSH","FLAT"],"bounds":[372,297,33,211],"tabIndex":33,"visibility":true,"e'
    'nabled":true,"text":"Tab\\there","background":[193,142,30,255]}],["create","w31","rwt.widgets.Com'
    'posite",{"parent":"w7","style":["FLAT","BORDER"],"bounds":[633,218,201,249],"tabIndex":33,"visib'
    'ility":true,"enabled":true,"background":[186,6,198,255],"opacity":0.38}],["listen","w31",{"Selec'
    'tion":true,"DefaultSelection":true}],["call","w31","setScrollPosition",{"x":450,"y":-28,"scale":'
    '1.5e2}],["create","w32","rwt.widgets.Label",{"parent":"w21","style":["H_SCROLL"],"bounds":[1075,'
    '138,157,77],"tabIndex":34,"visibility":true,"enabled":true,"text":"Tab\\there"}],["listen","w32",'
    '{"Selection":true,"DefaultSelection":false}],["call","w32","setScrollPosition",{"x":32,"y":-9,"s'
    'cale":1.5e2}],["create","w33","rwt.widgets.Composite",{"parent":"w7","style":["H_SCROLL"],"bound'
    's":[467,262,80,19],"tabIndex":19,"visibility":true,"enabled":true,"background":[15,47,100,255],"'
    'opacity":0.46}],["call","w33","setScrollPosition",{"x":4,"y":-18,"scale":1.5e2}],["create","w34"'
    ',"rwt.widgets.Tree",{"parent":"w3","style":["BORDER","V_SCROLL"],"bounds":[443,632,167,269],"tab'
    'Index":38,"visibility":true,"enabled":true}],["listen","w34",{"Selection":true,"DefaultSelection'
    '":true}],["call","w34","setScrollPosition",{"x":477,"y":-4,"scale":1.5e2}],["create","w35","rwt.'
    'widgets.Menu",{"parent":"w30","style":["MULTI","WRAP","CHECK"],"bounds":[804,426,391,228],"tabIn'
    'dex":43,"visibility":true,"enabled":true,"opacity":0.08}],["listen","w35",{"Selection":true,"Def'
    'aultSelection":true}],["create","w36","rwt.widgets.ToolItem",{"parent":"w9","style":[],"bounds":'
    '[196,412,126,107],"tabIndex":8,"visibility":true,"enabled":true,"background":[213,119,60,255]}],'
    '["create","w37","rwt.widgets.Shell",{"parent":"w31","style":["WRAP","V_SCROLL","FLAT"],"bounds":'
    '[162,236,319,276],"tabIndex":10,"visibility":true,"enabled":true,"text":"line one\\nline two","fo'
    'nt":[["Verdana","Lucida Sans","Arial","sans-serif"],9,true,false]}],["create","w38","rwt.widgets'
    '.Composite",{"parent":"w16","style":["CHECK","V_SCROLL"],"bounds":[1026,4,12,183],"tabIndex":38,'
    '"visibility":true,"enabled":true,"customVariant":null}],["create","w39","rwt.widgets.ToolItem",{'
    '"parent":"w35","style":["PUSH"],"bounds":[1073,520,174,78],"tabIndex":60,"visibility":true,"enab'
    'led":true}]]}')
