"""signet: the generated text: docstrings, signatures and the wrappers of each function."""
import re

from signet_common import (c_doc, C_RESERVED, c_string, DeclError, GENERATED, indent, NOTE_WIDTH,
                           SIG_WIDTH)
from signet_convert import Converter, RangedConverter, RETURNS


def quoted_list(names):
    q = ["'%s'" % n for n in names]
    if len(q) == 1:
        return q[0]
    return ', '.join(q[:-1]) + ' and ' + q[-1]


def version_sentences(params, depr, single, plural):
    out = []
    runs = []
    for n in params:
        if n not in depr:
            continue
        if runs and runs[-1][0] == depr[n]:
            runs[-1][1].append(n)
        else:
            runs.append((depr[n], [n]))
    for version, names in runs:
        if len(names) == 1:
            out.append("Parameter %s %s in Python %s." % (quoted_list(names), single, version))
        else:
            out.append("Parameters %s %s in Python %s." % (quoted_list(names), plural, version))
    return out


def depr_pos_text(f):
    positional = [p for p in f.params if p.kind in ('pos', 'poskw')]
    d = len(f.depr_pos)
    k = len(positional) - d
    if k == 0:
        head = 'Passing positional arguments'
    elif d == 1:
        head = 'Passing %d positional arguments' % (k + 1)
    else:
        head = 'Passing more than %d positional argument%s' % (k, '' if k == 1 else 's')
    parts = ['%s to %s() is deprecated.' % (head, f.qualname)]
    parts += version_sentences([p.name for p in f.params], f.depr_pos,
                               'will become a keyword-only parameter',
                               'will become keyword-only parameters')
    return ' '.join(parts)


def depr_kw_text(f):
    names = [p.name for p in f.params if p.name in f.depr_kw]
    head = 'Passing keyword argument%s %s to %s() is deprecated.' % (
        '' if len(names) == 1 else 's', quoted_list(names), f.qualname)
    parts = [head] + version_sentences([p.name for p in f.params], f.depr_kw,
                                       'will become positional-only', 'will become positional-only')
    return ' '.join(parts)


def wrap_note(text, width=NOTE_WIDTH):
    pieces = []      # (piece, preceded_by_space)
    for wi, word in enumerate(text.split(' ')):
        chunks = re.findall(r'[^-]*-|[^-]+', word) or ['']
        for ci, c in enumerate(chunks):
            pieces.append((c, wi > 0 and ci == 0))
    lines = []
    cur = ''
    for piece, sp in pieces:
        cand = cur + (' ' if sp and cur else '') + piece
        if len(cand) <= width or not cur:
            cur = cand
        else:
            lines.append(cur)
            cur = piece
    lines.append(cur)
    return '\n'.join(lines) + '\n'


def signature_items(f):
    items = []
    if f.kind in ('new', 'init'):
        name = f.cls.name
    else:
        name = f.pyname
        if f.selfkind != 'static':
            items.append('$' + f.selfkind)
    params = f.params
    posonly = [p for p in params if p.kind == 'pos']
    if f.selfkind != 'static' and f.kind not in ('new', 'init') and not posonly:
        items.append('/')
    star = False
    for i, p in enumerate(params):
        if p.kind == 'kw' and not star:
            items.append('*')
            star = True
        if p.kind == 'var':
            items.append('*' + p.name)
            star = True
        else:
            items.append(p.name if p.default is None else
                         '%s=%s' % (p.name, p.conv.options.get('shown', p.default.shown)))
        if p.kind == 'pos' and (i + 1 == len(params) or params[i + 1].kind != 'pos'):
            items.append('/')
    if f.kwargs_name:
        items.append('**' + f.kwargs_name)
    return name, items


def wrap_signature(name, items, width=SIG_WIDTH):
    head = name + '('
    indent = ' ' * len(head)
    lines = []
    cur = head
    at_start = True
    for i, it in enumerate(items):
        text = it + (')' if i + 1 == len(items) else ',')
        if at_start:
            cand = cur + text
        else:
            cand = cur + ' ' + text
        if len(cand) > width and not at_start:
            lines.append(cur)
            cur = indent + text
        else:
            cur = cand
        at_start = False
    if not items:
        cur += ')'
    lines.append(cur)
    return '\n'.join(lines)


def group_signature(f):
    parts = []
    i = 0
    ps = f.params
    while i < len(ps):
        g = ps[i].group
        j = i
        while j < len(ps) and ps[j].group == g:
            j += 1
        names = ', '.join(p.name for p in ps[i:j])
        if g < 0:
            parts.append('[%s,]' % names)
        elif g > 0:
            parts.append('[%s]' % names)
        else:
            parts.append(names)
        i = j
    text = ''
    for k, part in enumerate(parts):
        if k:
            text += ' ' if parts[k - 1].endswith(',]') else ', '
        text += part
    name = f.pyname
    return '%s(%s)' % (name, text)


def docstring(f):
    if f.groups:
        # not a Python signature: no marker line, the form is documentation only
        return group_signature(f) + '\n' + f.body
    name, items = signature_items(f)
    sig = wrap_signature(name, items)
    body = f.body
    notes = []
    if f.depr_kw:
        notes.append('Note: ' + depr_kw_text(f))
    if f.depr_pos:
        notes.append('Note: ' + depr_pos_text(f))
    if notes:
        note_text = '\n\n'.join(wrap_note(n) for n in notes)
        body = body + ('\n\n' if body else '') + note_text
    return sig + '\n--\n\n' + body


# ---------------------------------------------------------------------------------------------
# Code generation


class Ctx:
    def __init__(self, fname, label):
        self.fname = fname
        self.label = label


class Emitter:
    def __init__(self, f):
        self.f = f
        self.needs = set()

    def label(self, p):
        f = self.f
        if p.kind == 'pos':
            if len(f.params) == 1:
                return 'argument'
            return 'argument %d' % (f.params.index(p) + 1)
        return "argument '%s'" % p.name

    def flags(self):
        f = self.f
        params = f.params
        if f.limited and f.format_parse:
            return ['METH_VARARGS', 'METH_KEYWORDS']
        if f.limited:
            if not params:
                fl = ['METH_NOARGS']
            elif len(params) == 1 and params[0].default is None:
                fl = ['METH_O']
            else:
                fl = ['METH_FASTCALL']
            return fl
        kwcapable = [p for p in params if p.kind in ('poskw', 'kw')]
        if f.groups:
            fl = ['METH_FASTCALL']
        elif f.defining_class:
            fl = ['METH_METHOD', 'METH_FASTCALL', 'METH_KEYWORDS']
        elif not params:
            fl = ['METH_NOARGS']
        elif self.is_meth_o():
            fl = ['METH_O']
        elif not kwcapable:
            fl = ['METH_FASTCALL']
        else:
            fl = ['METH_FASTCALL', 'METH_KEYWORDS']
        if f.classmethod:
            fl.append('METH_CLASS')
        if f.staticmethod:
            fl.append('METH_STATIC')
        return fl + f.extra_flags

    def is_meth_o(self):
        f = self.f
        ps = f.params
        return (len(ps) == 1 and ps[0].kind == 'pos' and ps[0].required and not f.format_parse
                and not f.depr_pos and not f.depr_kw and not f.defining_class)

    def impl_proto(self):
        f = self.f
        ret = 'int ' if f.kind == 'init' else (RETURNS[f.ret][0] + ' ' if f.ret else 'PyObject *')
        args = []
        if f.selfkind != 'static':
            sv = {'module': 'module', 'self': 'self', 'type': 'type'}[f.selfkind]
            args.append(f.self_ctype + sv)
        if f.defining_class:
            args.append('PyTypeObject *cls')
        prev = 0
        for p in f.params:
            if p.group and p.group != prev:
                args.append('int group_%s_%d' % ('left' if p.group < 0 else 'right', abs(p.group)))
            prev = p.group
            args += p.conv.impl_params(p.var)
        if f.kwargs_name:
            args.append('PyObject *%s' % (f.kwargs_name + '_' if f.kwargs_name in C_RESERVED else f.kwargs_name))
        return 'static %s%s_impl(%s) noexcept' % (ret, f.cname, ', '.join(args) or 'void')

    def impl_call(self, selfexpr):
        f = self.f
        args = []
        if f.selfkind != 'static':
            if f.self_ctype in ('PyObject *',):
                args.append(selfexpr)
            else:
                args.append('(%s)%s' % (f.self_ctype, selfexpr))
        if f.defining_class:
            args.append('cls')
        prev = 0
        for p in f.params:
            if p.group and p.group != prev:
                args.append('group_%s_%d' % ('left' if p.group < 0 else 'right', abs(p.group)))
            prev = p.group
            args += p.conv.impl_args(p.var)
        if f.kwargs_name:
            args.append('kwargs')
        return '%s_impl(%s)' % (f.cname, ', '.join(args))

    def call_and_return(self, selfexpr, error_label='exit'):
        """Lines that call the _impl and store return_value."""
        f = self.f
        call = self.impl_call(selfexpr)
        if f.kind == 'init':
            return ['return_value = %s;' % call]
        if not f.ret:
            return ['return_value = %s;' % call]
        ctype, maker = RETURNS[f.ret]
        fail = '-1.0' if ctype in ('float', 'double') else '(%s)-1' % ctype
        return ['{',
                '    %s _return_value = %s;' % (ctype, call),
                '    if ((_return_value == %s) && PyErr_Occurred()) goto %s;' % (fail, error_label),
                '    return_value = %s;' % (maker % '_return_value'),
                '}']

    def uses_needs(self):
        f = self.f
        for p in f.params:
            n = getattr(p.conv, 'needs', None)
            if n and not (isinstance(p.conv, RangedConverter) and p.conv.bitwise):
                self.needs.add(n)
        if f.params or f.defining_class:
            self.needs.add('pycore_modsupport.h')

    def generate(self):
        f = self.f
        Converter.current_func = f.pyname
        if not f.limited:
            self.uses_needs()
        out = []
        doc = docstring(f)
        out.append('PyDoc_STRVAR(%s__doc__,' % f.cname)
        out.append(c_doc(doc) + ');')
        out.append('')
        flags = self.flags()
        if f.kind not in ('new', 'init'):
            out.append('#define %s_METHODDEF    \\' % f.cname)
            out.append('    {"%s", _PyCFunction_CAST(%s), %s, %s__doc__}' % (
                f.pyname, f.cname, '|'.join(flags), f.cname))
            out.append('')
        out.append(self.impl_proto() + ';')
        out.append('')
        if f.limited:
            out += self.wrapper_limited(flags)
        else:
            out += self.wrapper(flags)
        out.append('')
        if f.vectorcall:
            out += self.vectorcall_wrapper()
            out.append('')
        return out

    def vectorcall_wrapper(self):
        """@vectorcall: `N_vectorcall`, the type's constructor by vector call.  It makes the
        object as type_call does (tp_new, which must not read its arguments, then the
        initialiser): parsed by the vector-call unpacker, so the messages are the initialiser's."""
        f = self.f
        head = ('static PyObject *\n%s_vectorcall(PyObject *type, PyObject *const *args, '
                'size_t nargsf, PyObject *kwnames) noexcept' % f.cname)
        decls = ['PyObject *return_value = NULL;',
                 'Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);',
                 'PyObject *self = NULL;']
        cleanup = []
        for p in f.params:
            decls += p.conv.local_decl(p.var, p.default)
            cleanup += p.conv.cleanup(p.var)
        body = ['{',
                '    PyObject *no_args = PyTuple_New(0);',
                '    if (!no_args) goto exit;',
                '    self = ((PyTypeObject *)type)->tp_new((PyTypeObject *)type, no_args, NULL);',
                '    Py_DECREF(no_args);',
                '    if (!self) goto exit;',
                '}']
        d2, b2 = self.unpack_body('method', '(kwnames ? PyTuple_GET_SIZE(kwnames) : 0)')
        decls += d2
        body += b2
        body += ['if (%s < 0) goto exit;' % self.impl_call('self'),
                 'return_value = Py_NewRef(self);']
        return self.assemble(head, decls, body, cleanup + ['Py_XDECREF(self);'])

    # -- limited back end ----------------------------------------------------------------
    def wrapper_limited(self, flags):
        f = self.f
        ps = f.params
        if f.format_parse:
            return self.wrapper_limited_format()
        ret = []
        required = sum(1 for p in ps if p.default is None)
        meth_o = len(ps) == 1 and required == 1
        if not ps:
            head = 'static PyObject *\n%s(PyObject *module, PyObject *Py_UNUSED(ignored)) noexcept' % f.cname
            body = []
        elif meth_o:
            head = 'static PyObject *\n%s(PyObject *module, PyObject *arg) noexcept' % f.cname
            body = []
        else:
            head = ('static PyObject *\n%s(PyObject *module, PyObject *const *args, Py_ssize_t nargs) '
                    'noexcept' % f.cname)

            def count_check(test, how, n):
                plural = 'argument' if n == 1 else 'arguments'
                return ['if (%s) {' % test,
                        '    PyErr_Format(PyExc_TypeError, "%s expected %s%d %s, got %%zd", nargs);'
                        % (f.pyname, how, n, plural),
                        '    goto exit;', '}']
            if required == len(ps):
                body = count_check('nargs != %d' % len(ps), '', len(ps))
            else:
                body = count_check('nargs < %d' % required, 'at least ', required) if required else []
                body += count_check('nargs > %d' % len(ps), 'at most ', len(ps))
        decls = ['PyObject *return_value = NULL;']
        for p in ps:
            decls += p.conv.local_decl(p.var, p.default)
        for i, p in enumerate(ps):
            arg = 'arg' if meth_o else 'args[%d]' % i
            if p.default is not None:
                body.append('if (nargs < %d) goto skip_optional;' % (i + 1))
            body += p.conv.emit_limited(p.var, arg, Ctx(f.fname, self.label(p)))
        if required < len(ps):
            body.append('skip_optional:')
        body += self.call_and_return('module')
        return self.assemble(head, decls, body, [])

    def wrapper_limited_format(self):
        """PyArg_ParseTupleAndKeywords with the converters' format units (METH_VARARGS)."""
        f = self.f
        ps = f.params
        head = ('static PyObject *\n%s(PyObject *module, PyObject *args, PyObject *kwargs) '
                'noexcept' % f.cname)
        fmt = self.format_units(True) + ':' + f.fname
        keywords = ', '.join([c_string('' if p.kind == 'pos' else p.name) for p in ps] + ['NULL'])
        decls = ['PyObject *return_value = NULL;',
                 'static const char *const _keywords[] = {%s};' % keywords]
        addrs = []
        for p in ps:
            decls += p.conv.local_decl(p.var, p.default)
            addrs += p.conv.unit_args(p.var)
        body = ['if (!PyArg_ParseTupleAndKeywords(args, kwargs, %s, (char **)_keywords%s)) {'
                % (c_string(fmt), ''.join(', ' + a for a in addrs)),
                '    goto exit;', '}']
        for p in ps:
            body += p.conv.post_default(p.var, p.default)
        body += self.call_and_return('module')
        return self.assemble(head, decls, body, [l for p in ps for l in p.conv.cleanup(p.var)])

    # -- full back end -------------------------------------------------------------------
    def wrapper(self, flags):
        f = self.f
        ps = f.params
        kind = f.kind
        if kind == 'new':
            head = 'static PyObject *\n%s(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept' % f.cname
            selfexpr = 'type'
        elif kind == 'init':
            head = 'static int\n%s(PyObject *self, PyObject *args, PyObject *kwargs) noexcept' % f.cname
            selfexpr = 'self'
        else:
            sname = {'module': 'module', 'self': 'self', 'type': 'type', 'static': 'Py_UNUSED(null)'}[f.selfkind]
            selfexpr = sname
            if 'METH_METHOD' in flags:
                head = ('static PyObject *\n%s(PyObject *%s, PyTypeObject *cls, PyObject *const *%s, '
                        'Py_ssize_t nargs, PyObject *kwnames) noexcept'
                        % (f.cname, sname, 'args' if ps else 'Py_UNUSED(args)'))
            elif 'METH_NOARGS' in flags:
                head = 'static PyObject *\n%s(PyObject *%s, PyObject *Py_UNUSED(ignored)) noexcept' % (f.cname, sname)
            elif 'METH_O' in flags:
                head = 'static PyObject *\n%s(PyObject *%s, PyObject *arg) noexcept' % (f.cname, sname)
            elif 'METH_KEYWORDS' in flags:
                head = ('static PyObject *\n%s(PyObject *%s, PyObject *const *args, Py_ssize_t nargs, '
                        'PyObject *kwnames) noexcept' % (f.cname, sname))
            else:
                head = ('static PyObject *\n%s(PyObject *%s, PyObject *const *args, Py_ssize_t nargs) '
                        'noexcept' % (f.cname, sname))
        if f.groups:
            head = ('static PyObject *\n%s(PyObject *%s, PyObject *const *args, Py_ssize_t nargs) '
                    'noexcept' % (f.cname, selfexpr))
        errval = '-1' if kind == 'init' else 'NULL'
        decls = ['%s return_value = %s;' % ('int' if kind == 'init' else 'PyObject *', errval)]
        decls[0] = decls[0].replace('* return_value', '*return_value')
        body = []
        cleanup = []

        if kind in ('new', 'init'):
            nargs_expr = 'PyTuple_GET_SIZE(args)'
            kwpresent = '(kwargs && PyDict_GET_SIZE(kwargs))'
            kwcount = '(kwargs ? PyDict_GET_SIZE(kwargs) : 0)'
        else:
            nargs_expr = 'nargs'
            kwpresent = '(kwnames && PyTuple_GET_SIZE(kwnames))'
            kwcount = '(kwnames ? PyTuple_GET_SIZE(kwnames) : 0)'

        if kind in ('new', 'init') and not f.format_parse and (
                f.kwargs_name or (ps and all(p.kind == 'pos' for p in ps)) or not ps):
            # (with **kwargs the parameters are positional-only, perhaps with *args)
            for p in ps:
                decls += p.conv.local_decl(p.var, p.default)
                cleanup += p.conv.cleanup(p.var)
                if p.kind == 'var':
                    decls.append('PyObject *%s = NULL;' % p.var)
            if f.depr_pos:
                raise DeclError(f.line, '@deprecated_positional needs positional-or-keyword parameters')
            body += self.ctor_positional(kind)
            body += self.call_and_return(selfexpr)
            return self.assemble(head, decls, body, cleanup)

        # no parameters
        if not ps:
            if 'METH_METHOD' in flags:
                body += ['if (nargs || (kwnames && PyTuple_GET_SIZE(kwnames))) {',
                         '    PyErr_SetString(PyExc_TypeError, "%s() takes no arguments");' % f.fname,
                         '    goto exit;', '}']
            body += self.call_and_return(selfexpr)
            return self.assemble(head, decls, body, cleanup)

        for p in ps:
            decls += p.conv.local_decl(p.var, p.default)
            cleanup += p.conv.cleanup(p.var)

        if f.groups:
            d2, b2 = self.groups_body()
            decls += d2
            body += b2
            body += self.call_and_return(selfexpr)
            return self.assemble(head, decls, body, cleanup)

        # deprecated positional use: before parsing
        if f.depr_pos:
            positional = [p for p in ps if p.kind in ('pos', 'poskw')]
            d = len(f.depr_pos)
            k = len(positional) - d
            cond = '%d < %s && %s <= %d' % (k, nargs_expr, nargs_expr, k + d)
            if d == 1:
                cond = '%s == %d' % (nargs_expr, k + 1)
            body += ['if (%s) {' % cond,
                     '    if (PyErr_WarnEx(PyExc_DeprecationWarning,',
                     '            %s, 1))' % c_string(depr_pos_text(f)),
                     '    {', '        goto exit;', '    }', '}']

        if f.format_parse:
            d2, b2 = self.format_parse_body(flags, nargs_expr, errval)
            decls += d2
            body += b2
        elif 'METH_O' in flags:
            p = ps[0]
            body += p.conv.emit(p.var, 'arg', Ctx(f.fname, self.label(p)))
            body += p.conv.post_default(p.var, p.default)
        elif 'METH_KEYWORDS' in flags or kind in ('new', 'init'):
            d2, b2 = self.unpack_body(kind, kwcount)
            decls += d2
            body += b2
        else:
            d2, b2 = self.positional_body()
            decls += d2
            body += b2

        # deprecated keyword use: after parsing
        if f.depr_kw:
            body += self.depr_kw_check(nargs_expr, kwpresent, kind)

        body += self.call_and_return(selfexpr)
        return self.assemble(head, decls, body, cleanup)

    def assemble(self, head, decls, body, cleanup):
        out = [head, '{']
        out += indent(decls)
        out.append('')
        out += [l.strip() if l.strip() in ('skip_optional:', 'skip_optional_posonly:') else l
                for l in indent(body)]
        out.append('')
        text = '\n'.join(body)
        if 'goto exit' in text:
            out.append('exit:')
        if cleanup:
            out.append('    /* release what the conversions acquired */')
            out += indent(cleanup)
        out.append('    return return_value;')
        out.append('}')
        return out

    def groups_body(self):
        """Optional groups: the form is chosen by the argument count alone."""
        f = self.f
        ps = f.params
        left = sorted({p.group for p in ps if p.group < 0}, reverse=True)     # -1 first
        right = sorted({p.group for p in ps if p.group > 0})
        decls = ['int group_%s_%d = 0;' % ('left' if g < 0 else 'right', abs(g)) for g in left + right]
        forms = {}
        for nl in range(len(left) + 1):
            for nr in range(len(right) + 1):
                chosen = set(left[:nl]) | set(right[:nr]) | {0}
                sel = [p for p in ps if p.group in chosen]
                n = len(sel)
                if n in forms:
                    raise DeclError(f.line, 'two forms of %s take %d arguments' % (f.pyname, n))
                forms[n] = (sel, left[:nl] + right[:nr])
        lo, hi = min(forms), max(forms)
        body = ['switch (nargs) {']
        for n in sorted(forms):
            sel, groups = forms[n]
            body.append('case %d:' % n)
            units = [p.conv.unit for p in sel]
            if all(u in ('i', 'l', 'O') for u in units):
                # the format parser's own conversions and messages for these units, inline
                for k, (p, u) in enumerate(zip(sel, units)):
                    arg = 'args[%d]' % k
                    if u == 'O':
                        body.append('    %s = %s;' % (p.var, arg))
                    elif u == 'l':
                        body += ['    %s = PyLong_AsLong(%s);' % (p.var, arg),
                                 '    if (%s == -1 && PyErr_Occurred()) {' % p.var,
                                 '        goto exit;', '    }']
                    else:
                        body += ['    {', '        long ival_ = PyLong_AsLong(%s);' % arg,
                                 '        if (ival_ == -1 && PyErr_Occurred()) {',
                                 '            goto exit;', '        }',
                                 '        if (ival_ > INT_MAX || ival_ < INT_MIN) {',
                                 '            PyErr_SetString(PyExc_OverflowError, ival_ > INT_MAX',
                                 '                ? "signed integer is greater than maximum"',
                                 '                : "signed integer is less than minimum");',
                                 '            goto exit;', '        }',
                                 '        %s = (int)ival_;' % p.var, '    }']
            else:
                fmt = ''.join(units) + ':' + f.pyname
                addrs = []
                for p in sel:
                    addrs += p.conv.unit_args(p.var)
                body.append('    if (!_PyArg_ParseStack(args, nargs, %s%s)) {' % (
                    c_string(fmt), ''.join(', ' + a for a in addrs)))
                body.append('        goto exit;')
                body.append('    }')
            for g in groups:
                body.append('    group_%s_%d = 1;' % ('left' if g < 0 else 'right', abs(g)))
            body.append('    break;')
        body += ['default:',
                 '    PyErr_SetString(PyExc_TypeError, %s);' % c_string(
                     '%s requires %d to %d arguments' % (
                         f.qualname if f.cls else f.module + '.' + f.pyname, lo, hi)),
                 '    goto exit;', '}']
        return decls, body

    def ctor_positional(self, kind):
        """__new__/__init__ with positional-only parameters (or none): the tuple is counted and
        converted in place; keywords are refused unless the declaration takes **kwargs."""
        f = self.f
        ps = f.params
        body = []
        cond = ''
        if not f.kwargs_name:
            t = f.cls.type_expr
            if t and kind == 'new':
                cond = '(type == %s || type->tp_init == (%s)->tp_init) && ' % (t, t)
            elif t:
                cond = '(Py_IS_TYPE(self, %s) || Py_TYPE(self)->tp_new == (%s)->tp_new) && ' % (t, t)
            else:
                cond = ''
            body += ['if (%skwargs && PyDict_GET_SIZE(kwargs)) {' % cond,
                     '    PyErr_SetString(PyExc_TypeError, "%s() takes no keyword arguments");' % f.fname,
                     '    goto exit;', '}']
        var = next((p for p in ps if p.kind == 'var'), None)
        ps = [p for p in ps if p.kind != 'var']
        minpos = sum(1 for p in ps if p.required)
        maxpos = len(ps)
        if var is not None:
            body.append('if (!_PyArg_CheckPositional(%s, PyTuple_GET_SIZE(args), %d, PY_SSIZE_T_MAX)) goto exit;'
                        % (c_string(f.pyname if f.kwargs_name else f.fname), minpos))
            label_used = False
            for i, p in enumerate(ps):
                if not p.required:
                    body.append('if (PyTuple_GET_SIZE(args) < %d) goto skip_optional;' % (i + 1))
                    label_used = True
                body += p.conv.emit(p.var, 'PyTuple_GET_ITEM(args, %d)' % i, Ctx(f.fname, self.label(p)))
            if label_used:
                body.append('skip_optional:')
            for p in ps:
                body += p.conv.post_default(p.var, p.default)
            body += ['%s = PyTuple_GetSlice(args, %d, PY_SSIZE_T_MAX);' % (var.var, maxpos),
                     'if (!%s) goto exit;' % var.var]
            return body
        if not ps:
            if not f.kwargs_name and not f.cls.type_expr:
                body[:] = ['if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {',
                           '    PyErr_SetString(PyExc_TypeError, "%s() takes no arguments");' % f.fname,
                           '    goto exit;', '}']
                return body
            if cond:
                # as the interpreter's own types: a subclass with its own __init__ (__new__)
                # takes what that one takes
                return ['if (%sPyTuple_GET_SIZE(args)) {' % cond,
                        '    PyErr_SetString(PyExc_TypeError, "%s() takes no positional arguments");'
                        % f.fname, '    goto exit;', '}'] + body
            body += ['if (PyTuple_GET_SIZE(args)) {',
                     '    PyErr_SetString(PyExc_TypeError, "%s() takes no arguments");' % f.fname,
                     '    goto exit;', '}']
            return body
        # with **kwargs the call is plain tuple unpacking, named after the method itself
        count_name = f.pyname if f.kwargs_name else f.fname
        body.append('if (!_PyArg_CheckPositional(%s, PyTuple_GET_SIZE(args), %d, %d)) goto exit;'
                    % (c_string(count_name), minpos, maxpos))
        label_used = False
        for i, p in enumerate(ps):
            if not p.required:
                body.append('if (PyTuple_GET_SIZE(args) < %d) goto skip_optional;' % (i + 1))
                label_used = True
            body += p.conv.emit(p.var, 'PyTuple_GET_ITEM(args, %d)' % i, Ctx(f.fname, self.label(p)))
        if label_used:
            body.append('skip_optional:')
        for p in ps:
            body += p.conv.post_default(p.var, p.default)
        return body

    def keywords_array(self):
        names = [('' if p.kind == 'pos' else p.name) for p in self.f.params if p.kind != 'var']
        return 'static const char * const _keywords[] = {%s};' % ', '.join(
            [c_string(n) for n in names] + ['NULL'])

    def bounds(self):
        ps = self.f.params
        before = []
        after = []
        seen = False
        for p in ps:
            if p.kind == 'var' or p.kind == 'kw':
                seen = True
            if p.kind == 'var':
                continue
            (after if seen else before).append(p)
        minpos = sum(1 for p in before if p.required)
        maxpos = len(before)
        minkw = sum(1 for p in after if p.required)
        return before, after, minpos, maxpos, minkw

    def unpack_body(self, kind, kwcount):
        f = self.f
        ps = f.params
        before, after, minpos, maxpos, minkw = self.bounds()
        var = next((p for p in ps if p.kind == 'var'), None)
        nslots = len(before) + len(after) + (1 if var else 0)
        decls = [self.keywords_array(),
                 'static _PyArg_Parser _parser = {',
                 '    .keywords = _keywords,',
                 '    .fname = %s,' % c_string(f.fname),
                 '};',
                 'PyObject *argsbuf[%d]%s;' % (nslots, ' = {}' if var else '')]
        required = sum(1 for p in ps if p.required)
        has_opt = any(p.default is not None for p in ps)
        if kind in ('new', 'init'):
            decls.append('PyObject *const *fastargs;')
            decls.append('Py_ssize_t nargs = PyTuple_GET_SIZE(args);')
            argsrc, kwargs, kwnames, arr = '((PyTupleObject *)args)->ob_item', 'kwargs', 'NULL', 'fastargs'
        else:
            argsrc, kwargs, kwnames, arr = 'args', 'NULL', 'kwnames', 'args'
        if has_opt:
            npos = 'Py_MIN(nargs, %d)' % maxpos if var else 'nargs'
            decls.append('Py_ssize_t noptargs = %s + %s - %d;' % (npos, kwcount, required))
        if var:
            decls.append('PyObject *%s = NULL;' % var.var)
        body = []
        if var:
            body.append('%s = _PyArg_UnpackKeywordsWithVararg(%s, nargs, %s, %s, &_parser, %d, %d, %d, %d, argsbuf);'
                        % (arr, argsrc, kwargs, kwnames, minpos, maxpos, minkw, maxpos))
        elif kind in ('new', 'init'):
            body.append('%s = _PyArg_UnpackKeywords(%s, nargs, %s, %s, &_parser, %d, %d, %d, argsbuf);'
                        % (arr, argsrc, kwargs, kwnames, minpos, maxpos, minkw))
        else:
            # keywords named in parameter order right after the positional arguments, as the
            # parser's own strings, need no unpacker (see signet_keywords_in_order)
            posonly = sum(1 for p in before if p.kind == 'pos')
            reach = max((i + 1 for i, p in enumerate(before + after) if p.required), default=0)
            body += ['if (kwnames && signet_keywords_in_order(args, nargs, kwnames, &_parser, '
                     '%d, %d, %d, %d, argsbuf)) {' % (posonly, maxpos, reach, nslots),
                     '    args = argsbuf;',
                     '}',
                     'else {',
                     '    args = _PyArg_UnpackKeywords(args, nargs, NULL, kwnames, &_parser, '
                     '%d, %d, %d, argsbuf);' % (minpos, maxpos, minkw),
                     '    if (!args) goto exit;',
                     '}']
        if kind in ('new', 'init') or var:
            body.append('if (!%s) goto exit;' % arr)
        if var:
            body.append('%s = %s[%d];' % (var.var, arr, maxpos))
            self.var_cleanup = True
        # slot index of each parameter
        slots = []
        for i, p in enumerate(before):
            slots.append((p, i))
        for i, p in enumerate(after):
            slots.append((p, len(before) + (1 if var else 0) + i))
        label_used = False
        opt_started = False
        posonly_label = False
        # an optional parameter before a required one (a required keyword-only parameter after
        # optional positional ones) is converted in place: the skips below would pass over the
        # required one
        last_required = max((k for k, (p, _) in enumerate(slots) if p.required), default=-1)
        for k, (p, idx) in enumerate(slots):
            ctx = Ctx(f.fname, self.label(p))
            arg = '%s[%d]' % (arr, idx)
            if p.required:
                body += p.conv.emit(p.var, arg, ctx)
            elif k < last_required:
                given = 'nargs >= %d' % (idx + 1) if p.kind == 'pos' else arg
                body.append('if (%s) {' % given)
                if any(not q.required for q, _ in slots[last_required:]):
                    body.append('    noptargs--;')
                body += indent(p.conv.emit(p.var, arg, ctx))
                body.append('}')
            elif p.kind == 'pos':
                # the unpacker leaves the slots of positional-only parameters beyond nargs
                # unset: the count alone says whether they were given
                body.append('if (nargs < %d) goto skip_optional_posonly;' % (idx + 1))
                body.append('noptargs--;')
                body += p.conv.emit(p.var, arg, ctx)
                posonly_label = True
            else:
                if posonly_label:
                    body.append('skip_optional_posonly:')
                    posonly_label = False
                if not opt_started:
                    body.append('if (!noptargs) goto skip_optional;')
                    opt_started = True
                    label_used = True
                body.append('if (%s) {' % arg)
                body += indent(p.conv.emit(p.var, arg, ctx))
                body.append('    if (!--noptargs) goto skip_optional;')
                body.append('}')
        if posonly_label:
            body.append('skip_optional_posonly:')
        if label_used:
            body.append('skip_optional:')
        for p, idx in slots:
            body += p.conv.post_default(p.var, p.default)
        self.slot_of = {p.name: (arr, idx) for p, idx in slots}
        if not any('noptargs' in l for l in body):
            decls = [d for d in decls if not d.startswith('Py_ssize_t noptargs')]
        return decls, body

    def positional_body(self):
        f = self.f
        ps = f.params
        var = next((p for p in ps if p.kind == 'var'), None)
        posps = [p for p in ps if p.kind == 'pos']
        minpos = sum(1 for p in posps if p.required)
        maxpos = len(posps)
        decls = []
        body = ['if (!_PyArg_CheckPositional(%s, nargs, %d, %s)) goto exit;' % (
            c_string(f.fname), minpos, 'PY_SSIZE_T_MAX' if var else str(maxpos))]
        label_used = False
        for i, p in enumerate(posps):
            ctx = Ctx(f.fname, self.label(p))
            if not p.required:
                body.append('if (nargs < %d) goto skip_optional;' % (i + 1))
                label_used = True
            body += p.conv.emit(p.var, 'args[%d]' % i, ctx)
        if label_used:
            body.append('skip_optional:')
        for p in posps:
            body += p.conv.post_default(p.var, p.default)
        if var:
            decls.append('PyObject *%s = NULL;' % var.var)
            start = 'nargs < %d ? nargs : %d' % (maxpos, maxpos) if minpos != maxpos else str(maxpos)
            body += ['{',
                     '    Py_ssize_t _start = %s;' % start,
                     '    %s = PyTuple_New(nargs - _start);' % var.var,
                     '    if (!%s) goto exit;' % var.var,
                     '    for (Py_ssize_t _i = _start; _i < nargs; ++_i) {',
                     '        PyTuple_SET_ITEM(%s, _i - _start, Py_NewRef(args[_i]));' % var.var,
                     '    }', '}']
        return decls, body

    def format_units(self, keywords):
        f = self.f
        fmt = ''
        opt = False
        kw = False
        for p in f.params:
            if p.kind == 'kw' and not kw and keywords:
                if not opt:
                    fmt += '|'
                    opt = True
                fmt += '$'
                kw = True
            if p.default is not None and not opt:
                fmt += '|'
                opt = True
            if p.default is None and opt and not kw:
                raise DeclError(p.line, 'a required parameter follows an optional one')
            fmt += p.conv.unit
        return fmt

    def format_parse_body(self, flags, nargs_expr, errval):
        f = self.f
        addrs = []
        for p in f.params:
            addrs += p.conv.unit_args(p.var)
        fail = 'return %s;' % errval
        if f.kind in ('new', 'init'):
            fmt = self.format_units(True) + ':' + f.fname
            self.parser_decl = True
            body = ['static const char * const _keywords[] = {%s};' % ', '.join(
                        [c_string('' if p.kind == 'pos' else p.name) for p in f.params] + ['NULL']),
                    'static _PyArg_Parser _parser = {',
                    '    .format = %s,' % c_string(fmt),
                    '    .keywords = _keywords,',
                    '};',
                    'if (!_PyArg_ParseTupleAndKeywordsFast(args, kwargs, &_parser,',
                    '        %s)) {' % ', '.join(addrs), '    ' + fail, '}']
        elif 'METH_KEYWORDS' in flags:
            fmt = self.format_units(True) + ':' + f.fname
            body = ['static const char * const _keywords[] = {%s};' % ', '.join(
                        [c_string('' if p.kind == 'pos' else p.name) for p in f.params] + ['NULL']),
                    'static _PyArg_Parser _parser = {',
                    '    .format = %s,' % c_string(fmt),
                    '    .keywords = _keywords,',
                    '};',
                    'if (!_PyArg_ParseStackAndKeywords(args, nargs, kwnames, &_parser,',
                    '        %s)) {' % ', '.join(addrs), '    ' + fail, '}']
        else:
            fmt = self.format_units(False) + ':' + f.fname
            body = ['if (!_PyArg_ParseStack(args, nargs, %s,' % c_string(fmt),
                    '        %s)) {' % ', '.join(addrs), '    ' + fail, '}']
        # the static parser record goes with the other declarations
        decls = [l for l in body if l.startswith('static ') or l.startswith('    .') or l == '};']
        body = [l for l in body if l not in decls]
        for p in f.params:
            body += p.conv.post_default(p.var, p.default)
        self.slot_of = None
        return decls, body

    def depr_kw_check(self, nargs_expr, kwpresent, kind):
        f = self.f
        ps = f.params
        positional = [p for p in ps if p.kind in ('pos', 'poskw')]
        conds_req = []
        conds_opt = []
        for i, p in enumerate(positional):
            if p.name not in f.depr_kw:
                continue
            if p.required:
                conds_req.append(i + 1)
            else:
                conds_opt.append((i + 1, p))
        parts = []
        pre = []
        if conds_req:
            parts.append('%s < %d' % (nargs_expr, max(conds_req)))
        if conds_opt:
            opt_terms = []
            for n, p in conds_opt:
                if f.format_parse:
                    key = '_kw_%s' % p.var
                    pre.append((key, p.name))
                    opt_terms.append('(%s < %d && %s)' % (nargs_expr, n, key))
                else:
                    arr, idx = self.slot_of[p.name]
                    opt_terms.append('(%s < %d && %s[%d])' % (nargs_expr, n, arr, idx))
            parts.append('(%s && (%s))' % (kwpresent, ' || '.join(opt_terms)))
        out = []
        text = c_string(depr_kw_text(f))
        warn = ['    if (PyErr_WarnEx(PyExc_DeprecationWarning,',
                '            %s, 1))' % text, '    {', '        goto exit;', '    }']
        if pre:
            # the interpreter's parser leaves no slots: look the names up among the keywords
            out.append('if (%s) {' % kwpresent)
            out.append('    int _found = 0;')
            for key, name in pre:
                out.append('    if (!_found) {')
                out.append('        PyObject *_key = PyUnicode_FromString(%s);' % c_string(name))
                out.append('        if (!_key) goto exit;')
                if kind in ('new', 'init'):
                    out.append('        _found = PyDict_Contains(kwargs, _key);')
                else:
                    out.append('        _found = PySequence_Contains(kwnames, _key);')
                out.append('        Py_DECREF(_key);')
                out.append('        if (_found < 0) goto exit;')
                n = next(n for n, p in conds_opt if p.name == name)
                out.append('        _found = _found && %s < %d;' % (nargs_expr, n))
                out.append('    }')
            req = ('%s < %d || ' % (nargs_expr, max(conds_req))) if conds_req else ''
            out.append('    if (%s_found) {' % req)
            out += indent(warn)
            out.append('    }')
            out.append('}')
            return out
        out.append('if (%s) {' % ' || '.join(parts))
        out += warn
        out.append('}')
        return out


# Once per source (a source may include several generated headers).  The parser's keyword
# tuple, made by the unpacker on its first call, holds the interned names of the parameters after
# the positional-only ones; the names of a call's keywords are interned too when written in the
# call.  When each keyword is, by identity, the name of the parameter right after the one before,
# the arguments are the parameters in order: no name is unknown, given twice or positional-only,
# and the unpacker would return the same array.  Anything else goes to the unpacker.
KEYWORDS_IN_ORDER = r'''#ifndef SIGNET_KEYWORDS_IN_ORDER
#define SIGNET_KEYWORDS_IN_ORDER
static inline int
signet_keywords_in_order(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         const _PyArg_Parser *parser, int posonly, int maxpos, int reach, int total,
                         PyObject **buf) noexcept
{
    PyObject *kwtuple = parser->kwtuple;
    if (!kwtuple || nargs < posonly || nargs > maxpos) return 0;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames), n = nargs + nkw;
    if (n < reach || n > total || PyTuple_GET_SIZE(kwtuple) != total - posonly) return 0;
    for (Py_ssize_t i = 0; i < nkw; i++) {
        if (PyTuple_GET_ITEM(kwnames, i) != PyTuple_GET_ITEM(kwtuple, nargs - posonly + i)) return 0;
    }
    for (Py_ssize_t i = 0; i < n; i++) buf[i] = args[i];
    for (Py_ssize_t i = n; i < total; i++) buf[i] = NULL;
    return 1;
}
#endif

'''.split('\n')[:-1]


def generate_output(src, out_path, funcs):
    needs = set()
    chunks = []
    for f in funcs:
        e = Emitter(f)
        e.var_cleanup = False
        lines = e.generate()
        chunks.append(lines)
        needs |= e.needs
    head = [GENERATED + src.rel + '; do not edit */', '']
    order = ['pycore_modsupport.h', 'pycore_abstract.h', 'pycore_long.h']
    # the internal headers are included only for what the wrappers actually call
    text_all = '\n'.join(l for c in chunks for l in c)
    needs = {h for h, pat in (('pycore_modsupport.h', r'\b_PyArg_'),
                              ('pycore_abstract.h', r'\b(_PyNumber_Index|_Py_convert_optional_to_ssize_t)\b'),
                              ('pycore_long.h', r'\b_PyLong_\w+_Converter\b'))
             if re.search(pat, text_all)}
    if needs:
        for n in order:
            if n in needs:
                head.append('#include "%s"' % n)
        head.append('')
    if any(not f.limited for f in funcs):
        head.append('#include <climits>')
        head.append('#include <cstring>')
        head.append('')
    if 'signet_keywords_in_order(' in text_all:
        head += KEYWORDS_IN_ORDER
    body = []
    for c in chunks:
        body += c
    text = '\n'.join(head + body).rstrip('\n') + '\n'
    return text
