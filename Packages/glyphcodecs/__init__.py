"""Registers the multibyte codecs of the codec modules with the interpreter's codec registry.

    import glyphcodecs
    glyphcodecs.register()      # then 'x'.encode('big5'), codecs.lookup('ms950'), open(...)

`search` answers for the canonical codec names and for the aliases the standard library's alias
table maps to them; each codec is built once, from its module's `getcodec`, with incremental and
stream classes over the framework's types.  A name whose module is not built raises LookupError
instead of falling through to another search function."""
import codecs
import encodings
import encodings.aliases

import _glyphshift

# Codec name -> the codec module whose getcodec knows it.
MODULES = {}
for _module, _names in (
        ("_glyphs_nippon", ("shift_jis", "cp932", "euc_jp", "shift_jis_2004", "euc_jis_2004",
                            "euc_jisx0213", "shift_jisx0213")),
        ("_glyphs_huaxia", ("gb2312", "gbk", "gb18030", "hz")),
        ("_glyphs_hanguk", ("euc_kr", "cp949", "johab")),
        ("_glyphs_formosa", ("big5", "cp950")),
        ("_glyphs_xianggang", ("big5hkscs",)),
        ("_glyphs_escape", ("iso2022_kr", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
                            "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext"))):
    for _name in _names:
        MODULES[_name] = _module

# Alias -> codec name, as the standard library's alias table has them.
ALIASES = {alias: name for alias, name in encodings.aliases.aliases.items() if name in MODULES}

_infos = {}


def _codec_info(name):
    try:
        module = __import__(MODULES[name])
    except ImportError:
        return None
    codec = module.getcodec(name)

    class IncrementalEncoder(_glyphshift.MultibyteIncrementalEncoder,
                             codecs.IncrementalEncoder):
        pass

    class IncrementalDecoder(_glyphshift.MultibyteIncrementalDecoder,
                             codecs.IncrementalDecoder):
        pass

    class StreamReader(_glyphshift.MultibyteStreamReader, codecs.StreamReader):
        pass

    class StreamWriter(_glyphshift.MultibyteStreamWriter, codecs.StreamWriter):
        pass

    for cls in (IncrementalEncoder, IncrementalDecoder, StreamReader, StreamWriter):
        cls.codec = codec
    return codecs.CodecInfo(name=name, encode=codec.encode, decode=codec.decode,
                            incrementalencoder=IncrementalEncoder,
                            incrementaldecoder=IncrementalDecoder,
                            streamreader=StreamReader, streamwriter=StreamWriter)


def search(name):
    """The CodecInfo for a codec name or alias of ours, None for other names."""
    key = encodings.normalize_encoding(name.lower())
    key = ALIASES.get(key, key)
    if key not in MODULES:
        return None
    info = _infos.get(key)
    if info is None:
        info = _codec_info(key)
        if info is None:
            raise LookupError(f"unknown encoding: {name}")
        _infos[key] = info
    return info


def register():
    """Puts `search` before the standard library's search function; a second call does
    nothing."""
    codecs.unregister(search)
    codecs.unregister(encodings.search_function)
    codecs.register(search)
    codecs.register(encodings.search_function)
