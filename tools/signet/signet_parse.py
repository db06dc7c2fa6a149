"""signet: reading the declaration blocks of a source into functions and their parameters."""
import ast
import os

from signet_common import BLOCK_RE, C_RESERVED, DeclError, parse_default, ROOT
from signet_convert import CONVERTERS, LIMITED_RETURNS, RETURNS, VarargsConverter


class Param:
    def __init__(self, name, kind, line):
        self.name = name
        self.kind = kind            # 'pos', 'poskw', 'kw', 'var'
        self.line = line
        self.conv = None
        self.default = None
        self.group = 0
        self.var = name + '_' if name in C_RESERVED else name

    @property
    def required(self):
        return self.default is None and self.kind != 'var'


class ClassInfo:
    def __init__(self, name, qualname, c_prefix):
        self.name = name
        self.qualname = qualname
        self.c_prefix = c_prefix


class Func:
    def __init__(self):
        self.pyname = ''
        self.cname = ''
        self.cls = None
        self.selfkind = 'module'
        self.self_ctype = 'PyObject *'
        self.defining_class = False
        self.params = []
        self.ret = None
        self.body = ''
        self.has_body = False
        self.classmethod = self.staticmethod = False
        self.format_parse = False
        self.vectorcall = False     # @vectorcall: __init__ also gets a constructor by vector call
        self.extra_flags = []
        self.depr_pos = {}
        self.depr_kw = {}
        self.kind = 'func'          # 'func', 'method', 'new', 'init'
        self.line = 0
        self.output = ''
        self.module = ''
        self.limited = False
        self.clone_of = None
        self.kwargs_name = None
        self.groups = False
        self.error_name = None      # @fname: the name the parser's errors use

    @property
    def qualname(self):
        if self.kind in ('new', 'init'):
            return self.cls.qualname
        if self.cls:
            return self.cls.qualname + '.' + self.pyname
        return self.pyname

    @property
    def fname(self):
        if self.error_name:
            return self.error_name
        if self.kind in ('new', 'init'):
            return self.cls.name
        return self.pyname


def literal_value(node, line):
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Set):
        out = set()
        for e in node.elts:
            if isinstance(e, ast.Name):
                out.add(e.id)
            else:
                raise DeclError(line, 'accept= takes a set of names')
        return out
    if isinstance(node, ast.Dict):
        return {literal_value(k, line): literal_value(v, line) for k, v in zip(node.keys, node.values)}
    if isinstance(node, ast.Name) and node.id in ('True', 'False'):
        return node.id == 'True'
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub) and \
            isinstance(node.operand, ast.Constant) and isinstance(node.operand.value, (int, float)):
        return -node.operand.value
    raise DeclError(line, 'unsupported option value: %s' % ast.unparse(node))


def make_converter(param, ann, line):
    if ann is None:
        name, options = 'object', {}
    elif isinstance(ann, ast.Name):
        name, options = ann.id, {}
    elif isinstance(ann, ast.Constant) and isinstance(ann.value, str):
        name, options = ann.value, {}
    elif isinstance(ann, ast.Call) and isinstance(ann.func, ast.Name):
        if ann.args:
            raise DeclError(line, 'converter options are keywords: %s(option=value)' % ann.func.id)
        name = ann.func.id
        options = {kw.arg: literal_value(kw.value, line) for kw in ann.keywords}
    else:
        raise DeclError(line, "parameter '%s': unsupported annotation" % param.name)
    if name == 'defining_class':
        raise DeclError(line, "defining_class must be the parameter right after self, named cls")
    if name not in CONVERTERS:
        raise DeclError(line, "parameter '%s': unknown converter '%s'" % (param.name, name))
    if 'group' in options:
        g = options.pop('group')
        if not isinstance(g, int) or isinstance(g, bool) or g == 0:
            raise DeclError(line, "group= is a non-zero int (negative: before the required "
                            "parameters, positive: after)")
        param.group = g
    return CONVERTERS[name](param, options, line)


class SourceFile:
    def __init__(self, path):
        self.path = path
        self.rel = os.path.relpath(os.path.abspath(path), ROOT)
        self.module = None
        self.prefix = ''
        self.limited = False
        stem = os.path.splitext(os.path.basename(path))[0]
        self.default_output = os.path.join(os.path.dirname(path), 'signet', stem + '.h')
        self.outputs = {}           # path -> [Func]
        self.funcs = {}             # qualified key -> Func
        self.cnames = set()
        self.classes = {}

    def output_path(self, spec, line):
        if not spec.startswith('signet/') or '/' in spec[len('signet/'):] or spec == 'signet/':
            raise DeclError(line, 'output must be signet/NAME')
        if not spec.endswith('.h'):
            spec += '.h'
        return os.path.join(os.path.dirname(self.path), spec)

    def parse(self, text):
        blocks = list(BLOCK_RE.finditer(text))
        if not blocks:
            return False
        current = self.default_output
        for i, m in enumerate(blocks):
            first_line = text.count('\n', 0, m.start(1)) + 1
            body = m.group(1)
            if i == 0:
                current = self.parse_module_block(body, first_line)
                continue
            lines = [l.strip() for l in body.split('\n') if l.strip()]
            if lines and all(l.startswith('output ') for l in lines):
                for off, l in enumerate(body.split('\n')):
                    if l.strip():
                        current = self.output_path(l.split(None, 1)[1].strip(), first_line + off)
                continue
            self.parse_decls(body, first_line, current)
        return True

    def parse_module_block(self, body, first_line):
        out = self.default_output
        for off, raw in enumerate(body.split('\n')):
            line = raw.strip()
            ln = first_line + off
            if not line or line.startswith('#'):
                continue
            words = line.split()
            if words[0] == 'module' and len(words) == 2:
                self.module = words[1]
            elif words[0] == 'prefix' and len(words) == 2:
                self.prefix = words[1]
            elif words[0] == 'output' and len(words) == 2:
                out = self.output_path(words[1], ln)
            elif words == ['limited']:
                self.limited = True
            else:
                raise DeclError(ln, 'unknown directive in the module block: %s' % line)
        if not self.module:
            raise DeclError(first_line, "the first signet block must name the module: 'module NAME'")
        return out

    def parse_decls(self, body, first_line, output):
        try:
            tree = ast.parse(body)
        except SyntaxError as e:
            raise DeclError(first_line + (e.lineno or 1) - 1, 'syntax error: %s' % e.msg)
        for node in tree.body:
            ln = first_line + node.lineno - 1
            if isinstance(node, ast.FunctionDef):
                self.add_func(node, None, body, first_line, output)
            elif isinstance(node, ast.ClassDef):
                opts = {kw.arg: literal_value(kw.value, ln) for kw in node.keywords}
                for k in opts:
                    if k not in ('name', 'c_prefix', 'type_expr'):
                        raise DeclError(ln, "class option '%s' is unknown" % k)
                if node.bases or node.decorator_list:
                    raise DeclError(ln, 'a signet class takes no bases or decorators')
                info = self.classes.get(node.name)
                if info is None:
                    info = ClassInfo(node.name, opts.get('name', self.module + '.' + node.name),
                                     opts.get('c_prefix', node.name.lower()))
                    info.type_expr = opts.get('type_expr')
                    self.classes[node.name] = info
                elif opts:
                    raise DeclError(ln, "class '%s' takes its options where it first appears" % node.name)
                for sub in node.body:
                    sl = first_line + sub.lineno - 1
                    if isinstance(sub, ast.FunctionDef):
                        self.add_func(sub, info, body, first_line, output)
                    elif isinstance(sub, ast.Expr) and isinstance(sub.value, ast.Constant):
                        continue
                    else:
                        raise DeclError(sl, 'a signet class holds only def statements')
            else:
                raise DeclError(ln, 'a signet block holds only def and class statements')

    def add_func(self, node, cls, text, first_line, output):
        ln = first_line + node.lineno - 1
        f = Func()
        f.line = ln
        f.pyname = node.name
        f.cls = cls
        f.output = output
        f.module = self.module
        f.limited = self.limited
        if cls:
            if node.name == '__new__':
                f.kind = 'new'
            elif node.name == '__init__':
                f.kind = 'init'
            else:
                f.kind = 'method'
        elif node.name.startswith('__'):
            raise DeclError(ln, '%s belongs in a class' % node.name)
        c_name = None
        clone = None
        for dec in node.decorator_list:
            dl = first_line + dec.lineno - 1
            if isinstance(dec, ast.Name):
                dname, dargs = dec.id, []
            elif isinstance(dec, ast.Call) and isinstance(dec.func, ast.Name) and not dec.keywords:
                dname, dargs = dec.func.id, [literal_value(a, dl) for a in dec.args]
            else:
                raise DeclError(dl, 'unsupported decorator')
            if dname == 'c_name' and len(dargs) == 1 and isinstance(dargs[0], str):
                c_name = dargs[0]
            elif dname == 'clone' and len(dargs) == 1 and isinstance(dargs[0], str):
                clone = dargs[0]
            elif dname == 'fname' and len(dargs) == 1 and isinstance(dargs[0], str) and dargs[0]:
                f.error_name = dargs[0]
            elif dname == 'format_parse' and not dargs:
                f.format_parse = True
            elif dname == 'vectorcall' and not dargs:
                f.vectorcall = True
            elif dname == 'flags' and dargs and all(isinstance(a, str) for a in dargs):
                f.extra_flags += dargs
            elif dname == 'classmethod' and not dargs:
                f.classmethod = True
            elif dname == 'staticmethod' and not dargs:
                f.staticmethod = True
            elif dname in ('deprecated_positional', 'deprecated_keyword') and len(dargs) == 1 \
                    and isinstance(dargs[0], dict) and dargs[0]:
                if not all(isinstance(k, str) and isinstance(v, str) for k, v in dargs[0].items()):
                    raise DeclError(dl, '%s takes {name: version}' % dname)
                if dname == 'deprecated_positional':
                    f.depr_pos = dict(dargs[0])
                else:
                    f.depr_kw = dict(dargs[0])
            else:
                raise DeclError(dl, 'unknown or malformed decorator @%s' % dname)
        if (f.classmethod or f.staticmethod) and not cls:
            raise DeclError(ln, '@classmethod and @staticmethod need a class')
        # body: docstring
        stmts = node.body
        if stmts and isinstance(stmts[0], ast.Expr) and isinstance(stmts[0].value, ast.Constant) \
                and isinstance(stmts[0].value.value, str):
            f.body = stmts[0].value.value
            f.has_body = True
            stmts = stmts[1:]
        for s in stmts:
            if not (isinstance(s, ast.Expr) and isinstance(s.value, ast.Constant)
                    and s.value.value is Ellipsis):
                raise DeclError(first_line + s.lineno - 1, 'a declaration body is a docstring or ...')
        if clone:
            src = self.funcs.get(clone)
            if src is None:
                raise DeclError(ln, "@clone: no earlier declaration '%s'" % clone)
            a = node.args
            if a.args or a.posonlyargs or a.kwonlyargs or a.vararg or a.kwarg or node.returns:
                raise DeclError(ln, '@clone declarations take no parameters of their own')
            f.clone_of = src
            for attr in ('selfkind', 'self_ctype', 'defining_class', 'params', 'ret',
                         'format_parse', 'extra_flags', 'kwargs_name'):
                setattr(f, attr, getattr(src, attr))
            if not f.depr_pos:
                f.depr_pos = src.depr_pos
            if not f.depr_kw:
                f.depr_kw = src.depr_kw
            f.classmethod = f.classmethod or src.classmethod
            f.staticmethod = f.staticmethod or src.staticmethod
            if not f.has_body:
                f.body, f.has_body = src.body, src.has_body
        else:
            self.parse_signature(f, node, text, first_line)
        if c_name:
            f.cname = c_name
        elif cls:
            part = {'new': 'new', 'init': 'init'}.get(f.kind, f.pyname)
            f.cname = self.prefix + cls.c_prefix + '_' + part
        else:
            f.cname = self.prefix + f.pyname
        self.check_func(f)
        key = (cls.name + '.' if cls else '') + f.pyname
        if f.cname in self.cnames:
            raise DeclError(ln, "the C name '%s' is declared twice (use @c_name)" % f.cname)
        self.cnames.add(f.cname)
        self.funcs.setdefault(key, f)
        self.outputs.setdefault(output, []).append(f)

    def parse_signature(self, f, node, text, first_line):
        a = node.args
        ln = f.line
        if a.kwarg:
            if f.kind not in ('new', 'init') or a.kwonlyargs:
                raise DeclError(ln, '**kwargs: only __new__ and __init__ with positional-only '
                                'parameters (and *args) take it')
            if a.kwarg.annotation is not None:
                raise DeclError(ln, '**kwargs takes no annotation')
            f.kwargs_name = a.kwarg.arg
        allpos = [(x, 'pos') for x in a.posonlyargs] + [(x, 'poskw') for x in a.args]
        defaults = [None] * (len(allpos) - len(a.defaults)) + list(a.defaults)
        entries = [(x, k, d) for (x, k), d in zip(allpos, defaults)]
        # self
        if f.staticmethod:
            f.selfkind = 'static'
        else:
            if not entries:
                raise DeclError(ln, "the first parameter must be module, self or type")
            x, k, d = entries.pop(0)
            if d is not None:
                raise DeclError(ln, 'self takes no default')
            if x.arg not in ('module', 'self', 'type'):
                raise DeclError(ln, "the first parameter must be module, self or type, not '%s'" % x.arg)
            f.selfkind = x.arg
            expect = ('type' if f.kind == 'new' or f.classmethod else
                      'self' if f.cls else 'module')
            if f.selfkind != expect:
                raise DeclError(ln, "the first parameter here must be '%s'" % expect)
            if x.annotation is not None:
                if f.selfkind != 'self' or not isinstance(x.annotation, (ast.Name, ast.Constant)):
                    raise DeclError(ln, 'only self takes a record type annotation: self: RecordType')
                t = x.annotation.id if isinstance(x.annotation, ast.Name) else x.annotation.value
                f.self_ctype = t + ' *'
            elif f.selfkind == 'type':
                f.self_ctype = 'PyTypeObject *'
        # defining class
        if entries and entries[0][0].arg == 'cls' and isinstance(entries[0][0].annotation, ast.Name) \
                and entries[0][0].annotation.id == 'defining_class':
            if entries[0][2] is not None:
                raise DeclError(ln, 'cls takes no default')
            if f.kind in ('new', 'init'):
                raise DeclError(ln, 'constructors and initialisers take no defining class')
            entries.pop(0)
            f.defining_class = True
        params = []
        for x, k, d in entries:
            params.append(self.make_param(x, k, d, text, first_line))
        if a.vararg:
            p = Param(a.vararg.arg, 'var', first_line + a.vararg.lineno - 1)
            if a.vararg.annotation is not None:
                raise DeclError(p.line, '*args takes no annotation')
            p.conv = VarargsConverter(p, {}, p.line)
            params.append(p)
        for x, d in zip(a.kwonlyargs, a.kw_defaults):
            params.append(self.make_param(x, 'kw', d, text, first_line))
        f.params = params
        if f.kwargs_name and any(p.kind not in ('pos', 'var') for p in params):
            raise DeclError(ln, '**kwargs: only __new__ and __init__ with positional-only '
                            'parameters (and *args) take it')
        if node.returns is not None:
            r = node.returns
            rname = r.id if isinstance(r, ast.Name) else (r.value if isinstance(r, ast.Constant) else None)
            if rname == 'object':
                f.ret = None
            elif rname in RETURNS:
                f.ret = rname
            else:
                raise DeclError(ln, 'unknown return converter')
            if f.kind in ('new', 'init') and f.ret:
                raise DeclError(ln, 'constructors take no return converter')

    def make_param(self, x, kind, d, text, first_line):
        ln = first_line + x.lineno - 1
        if x.arg in ('module', 'self', 'type', 'cls') and kind != 'kw':
            pass
        p = Param(x.arg, kind, ln)
        if d is not None:
            try:
                p.default = parse_default(d, text)
            except DeclError as e:
                raise DeclError(first_line + e.line - 1, e.msg)
        p.conv = make_converter(p, x.annotation, ln)
        if p.default is not None:
            p.conv.c_default(p.default)       # raise errors now
        return p

    def check_groups(self, f):
        ln = f.line
        if f.limited or f.format_parse or f.depr_pos or f.depr_kw or f.defining_class or \
                f.kind in ('new', 'init'):
            raise DeclError(ln, 'optional groups do not combine with limited, @format_parse, '
                            'deprecations, a defining class or constructors')
        order = []
        for p in f.params:
            if p.kind != 'pos':
                raise DeclError(p.line, 'optional groups take positional-only parameters only')
            if p.default is not None:
                raise DeclError(p.line, 'parameters of optional groups take no default '
                                '(use c_default=)')
            if p.conv.unit is None:
                raise DeclError(p.line, "converter '%s' has no format unit" % p.conv.name)
            if not order or order[-1] != p.group:
                if p.group in order:
                    raise DeclError(p.line, 'the parameters of a group must be adjacent')
                order.append(p.group)
        left = [g for g in order if g < 0]
        right = [g for g in order if g > 0]
        if order != left + ([0] if 0 in order else []) + right or \
                left != sorted(left) or right != sorted(right) or \
                left != list(range(-len(left), 0)) or right != list(range(1, len(right) + 1)):
            raise DeclError(ln, 'groups are numbered -n..-1 before the required parameters and '
                            '1..n after them, outward from the required ones')
        f.groups = True

    def check_func(self, f):
        ln = f.line
        names = [p.name for p in f.params]
        if len(set(names)) != len(names):
            raise DeclError(ln, 'duplicate parameter name')
        positional = [p for p in f.params if p.kind in ('pos', 'poskw')]
        if f.depr_pos:
            for n in f.depr_pos:
                if n not in names:
                    raise DeclError(ln, "@deprecated_positional: no parameter '%s'" % n)
            k = len(positional) - len(f.depr_pos)
            tail = [p.name for p in positional[k:]]
            if sorted(tail) != sorted(f.depr_pos) or any(p.kind != 'poskw' for p in positional[k:]):
                raise DeclError(ln, '@deprecated_positional names the trailing positional-or-keyword '
                                'parameters')
            if any(p.kind == 'var' for p in f.params):
                raise DeclError(ln, '@deprecated_positional does not combine with *args')
        if f.depr_kw:
            for n in f.depr_kw:
                if n not in names:
                    raise DeclError(ln, "@deprecated_keyword: no parameter '%s'" % n)
            poskw = [p for p in f.params if p.kind == 'poskw']
            lead = [p.name for p in poskw[:len(f.depr_kw)]]
            if sorted(lead) != sorted(f.depr_kw):
                raise DeclError(ln, '@deprecated_keyword names the leading positional-or-keyword '
                                'parameters')
            if set(f.depr_kw) & set(f.depr_pos):
                raise DeclError(ln, 'a parameter cannot be deprecated both ways')
        # required after optional among positional
        seen_opt = False
        for p in positional:
            if p.default is not None:
                seen_opt = True
            elif seen_opt:
                raise DeclError(p.line, 'a required parameter follows an optional one')
        if any(p.group for p in f.params):
            self.check_groups(f)
        if any(p.conv.unit_only for p in f.params):
            f.format_parse = True
        if f.format_parse:
            for p in f.params:
                if p.kind == 'var':
                    raise DeclError(ln, 'format-string parsing does not take *args')
                if p.conv.unit is None:
                    raise DeclError(p.line, "converter '%s' has no format unit" % p.conv.name)
            if f.defining_class:
                raise DeclError(ln, 'format-string parsing does not take a defining class')
        if f.vectorcall and (f.kind != 'init' or f.limited or f.format_parse or f.kwargs_name
                             or f.groups or f.depr_pos or f.depr_kw or f.defining_class
                             or any(p.kind == 'var' for p in f.params) or not any(p.kind in ('poskw', 'kw') for p in f.params)):
            raise DeclError(ln, '@vectorcall takes an __init__ with keyword parameters, '
                            'no format parsing, *args, **kwargs, deprecation or defining class')
        if f.limited and f.format_parse:
            # Format-string parsing over the stable ABI: PyArg_ParseTupleAndKeywords.
            if f.kind != 'func':
                raise DeclError(ln, 'a limited module declares module-level functions only')
            for p in f.params:
                if p.kind not in ('pos', 'poskw'):
                    raise DeclError(p.line, 'a limited module takes no keyword-only parameters')
                if p.conv.options.get('converter') or p.conv.options.get('subclass_of'):
                    raise DeclError(p.line, "converter '%s' is not available in a limited module"
                                    % p.conv.name)
            if f.depr_pos or f.depr_kw or f.defining_class or f.extra_flags:
                raise DeclError(ln, 'a limited module takes no deprecation or defining class')
            if f.ret and f.ret not in LIMITED_RETURNS:
                raise DeclError(ln, "return converter '%s' is not available in a limited module" % f.ret)
        elif f.limited:
            if f.kind != 'func':
                raise DeclError(ln, 'a limited module declares module-level functions only')
            for p in f.params:
                if p.kind != 'pos':
                    raise DeclError(p.line, 'a limited module takes positional-only parameters only')
                if not p.conv.limited_ok or p.conv.options.get('converter') or \
                        p.conv.options.get('subclass_of') or p.conv.options.get('type') or \
                        p.conv.options.get('accept'):
                    raise DeclError(p.line, "converter '%s' is not available in a limited module"
                                    % p.conv.name)
            if f.format_parse or f.depr_pos or f.depr_kw or f.defining_class or f.extra_flags:
                raise DeclError(ln, 'a limited module takes no format parsing, deprecation or '
                                'defining class')
            if f.ret and f.ret not in LIMITED_RETURNS:
                raise DeclError(ln, "return converter '%s' is not available in a limited module" % f.ret)
