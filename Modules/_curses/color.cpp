// _curses: colour start-up, pairs and colours over the library's extended (int) calls, and the
// conversions between pair numbers and attribute values.  The argument converters run before
// any initialisation check, so a bad number is reported as such even before start_color().
#include "_curses.h"

/*@signet
module _curses
prefix curses_
@end*/

// ---- argument converters ---------------------------------------------------------------------

// The argument as a C long, clamped to LONG_MIN/LONG_MAX past its range; false with the int
// conversion's TypeError set.
static bool clamped_long(PyObject *arg, long *value) noexcept {
    int overflow = 0;
    *value = PyLong_AsLongAndOverflow(arg, &overflow);
    if (overflow)
        *value = overflow > 0 ? LONG_MAX : LONG_MIN;
    else if (*value == -1 && PyErr_Occurred())
        return false;
    return true;
}

static int color_pair_converter(PyObject *arg, void *out) noexcept {
    long value;
    if (!clamped_long(arg, &value))
        return 0;
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "Color pair is less than 0.");
        return 0;
    }
    if (value > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "Color pair is greater than maximum (%d).", INT_MAX);
        return 0;
    }
    *static_cast<int *>(out) = static_cast<int>(value);
    return 1;
}

// A colour number below COLORS as the library has it now; negative values stay for the caller.
static bool color_below_colors(PyObject *arg, long *value) noexcept {
    if (!clamped_long(arg, value))
        return false;
    if (*value >= COLORS) {
        PyErr_Format(PyExc_ValueError, "Color number is greater than COLORS-1 (%d).", COLORS - 1);
        return false;
    }
    return true;
}

// Every negative number is the terminal's default colour.
static int color_allow_default_converter(PyObject *arg, void *out) noexcept {
    long value;
    if (!color_below_colors(arg, &value))
        return 0;
    *static_cast<int *>(out) = value < 0 ? -1 : static_cast<int>(value);
    return 1;
}

static int color_converter(PyObject *arg, void *out) noexcept {
    long value;
    if (!color_below_colors(arg, &value))
        return 0;
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "Color number is less than 0.");
        return 0;
    }
    *static_cast<int *>(out) = static_cast<int>(value);
    return 1;
}

static int component_converter(PyObject *arg, void *out) noexcept {
    long value;
    if (!clamped_long(arg, &value))
        return 0;
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "Color component is less than 0");
        return 0;
    }
    if (value > 1000) {
        PyErr_SetString(PyExc_ValueError, "Color component is greater than 1000");
        return 0;
    }
    *static_cast<short *>(out) = static_cast<short>(value);
    return 1;
}

#include "signet/color.h"

// Both checks, in the order every colour call makes them.
static bool require_colors() noexcept { return curses_require_initscr() && curses_require_color(); }

// ERR of a pair call: a number past COLOR_PAIRS is the caller's, anything else the library's.
static PyObject *pair_error(int pair, const char *fname) noexcept {
    if (pair >= COLOR_PAIRS) {
        PyErr_Format(PyExc_ValueError, "Color pair is greater than COLOR_PAIRS-1 (%d).",
                     COLOR_PAIRS - 1);
        return nullptr;
    }
    return curses_check_err(ERR, fname);
}

// ---- start-up and queries --------------------------------------------------------------------

/*@signet
def start_color(module, /):
    "Initializes eight basic colors and global variables COLORS and COLOR_PAIRS."
@end*/
static PyObject *curses_start_color_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    if (start_color() == ERR)
        return curses_raise("start_color() returned ERR");
    curses_initialised_colors = 1;
    if (curses_store_long("COLORS", COLORS) < 0 ||
        curses_store_long("COLOR_PAIRS", COLOR_PAIRS) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def has_colors(module, /):
    "Return True if the terminal can display colors; otherwise, return False."
@end*/
static PyObject *curses_has_colors_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyBool_FromLong(has_colors());
}

/*@signet
def can_change_color(module, /):
    "Return True if the programmer can change the colors displayed by the terminal."
@end*/
static PyObject *curses_can_change_color_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyBool_FromLong(can_change_color());
}

/*@signet
def has_extended_color_support(module, /):
    "Return True if the module supports extended colors; otherwise, return False."
@end*/
static PyObject *curses_has_extended_color_support_impl(PyObject *) noexcept { Py_RETURN_TRUE; }

/*@signet
def use_default_colors(module, /):
    "Allow use of default values for colors on terminals supporting this feature."
@end*/
static PyObject *curses_use_default_colors_impl(PyObject *) noexcept {
    if (!require_colors())
        return nullptr;
    if (use_default_colors() == ERR)
        return curses_raise("use_default_colors() returned ERR");
    Py_RETURN_NONE;
}

// ---- pairs and colours -----------------------------------------------------------------------

/*@signet
def init_pair(module, pair_number: object(converter="color_pair_converter", type="int"),
              fg: object(converter="color_allow_default_converter", type="int"),
              bg: object(converter="color_allow_default_converter", type="int"), /):
    """Change the definition of a color-pair.

  pair_number
    The number of the color-pair to be changed (1 - (COLOR_PAIRS-1)).
  fg
    Foreground color number (-1 - (COLORS-1)).
  bg
    Background color number (-1 - (COLORS-1)).

If the color-pair was previously initialized, the screen is refreshed and
all occurrences of that color-pair are changed to the new definition."""
@end*/
static PyObject *curses_init_pair_impl(PyObject *, int pair_number, int fg, int bg) noexcept {
    if (!require_colors())
        return nullptr;
    if (init_extended_pair(pair_number, fg, bg) == ERR)
        return pair_error(pair_number, "init_extended_pair");
    Py_RETURN_NONE;
}

/*@signet
def init_color(module, color_number: object(converter="color_converter", type="int"),
               r: object(converter="component_converter", type="short"),
               g: object(converter="component_converter", type="short"),
               b: object(converter="component_converter", type="short"), /):
    """Change the definition of a color.

  color_number
    The number of the color to be changed (0 - (COLORS-1)).
  r
    Red component (0 - 1000).
  g
    Green component (0 - 1000).
  b
    Blue component (0 - 1000).

When init_color() is used, all occurrences of that color on the screen
immediately change to the new definition.  This function is a no-op on
most terminals; it is active only if can_change_color() returns true."""
@end*/
static PyObject *curses_init_color_impl(PyObject *, int color_number, short r, short g,
                                        short b) noexcept {
    if (!require_colors())
        return nullptr;
    return curses_check_err(init_extended_color(color_number, r, g, b), "init_extended_color");
}

/*@signet
def color_content(module, color_number: object(converter="color_converter", type="int"), /):
    """Return the red, green, and blue (RGB) components of the specified color.

  color_number
    The number of the color (0 - (COLORS-1)).

A 3-tuple is returned, containing the R, G, B values for the given color,
which will be between 0 (no component) and 1000 (maximum amount of component)."""
@end*/
static PyObject *curses_color_content_impl(PyObject *, int color_number) noexcept {
    if (!require_colors())
        return nullptr;
    int r = 0, g = 0, b = 0;
    if (extended_color_content(color_number, &r, &g, &b) == ERR)
        return curses_check_err(ERR, "extended_color_content");
    return Py_BuildValue("(iii)", r, g, b);
}

/*@signet
def pair_content(module, pair_number: object(converter="color_pair_converter", type="int"), /):
    """Return a tuple (fg, bg) containing the colors for the requested color pair.

  pair_number
    The number of the color pair (0 - (COLOR_PAIRS-1))."""
@end*/
static PyObject *curses_pair_content_impl(PyObject *, int pair_number) noexcept {
    if (!require_colors())
        return nullptr;
    int fg = 0, bg = 0;
    if (extended_pair_content(pair_number, &fg, &bg) == ERR)
        return pair_error(pair_number, "extended_pair_content");
    return Py_BuildValue("(ii)", fg, bg);
}

// ---- pair numbers and attributes ---------------------------------------------------------------

/*@signet
def color_pair(module, pair_number: int, /):
    """Return the attribute value for displaying text in the specified color.

  pair_number
    The number of the color pair.

This attribute value can be combined with A_STANDOUT, A_REVERSE, and the
other A_* attributes.  pair_number() is the counterpart to this function."""
@end*/
static PyObject *curses_color_pair_impl(PyObject *, int pair_number) noexcept {
    if (!require_colors())
        return nullptr;
    return PyLong_FromLong(static_cast<long>(pair_number & 0xff) << 8);
}

/*@signet
def pair_number(module, attr: int, /):
    """Return the number of the color-pair set by the specified attribute value.

color_pair() is the counterpart to this function."""
@end*/
static PyObject *curses_pair_number_impl(PyObject *, int attr) noexcept {
    if (!require_colors())
        return nullptr;
    return PyLong_FromLong((attr >> 8) & 0xff);
}

// ---- table -----------------------------------------------------------------------------------

PyMethodDef curses_color_methods[] = {
    curses_start_color_METHODDEF,
    curses_has_colors_METHODDEF,
    curses_can_change_color_METHODDEF,
    curses_has_extended_color_support_METHODDEF,
    curses_use_default_colors_METHODDEF,
    curses_init_pair_METHODDEF,
    curses_init_color_METHODDEF,
    curses_color_content_METHODDEF,
    curses_pair_content_METHODDEF,
    curses_color_pair_METHODDEF,
    curses_pair_number_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
