"""Coroutine helpers on the running loop."""
import types

import _taskloom

__all__ = ("sleep",)


@types.coroutine
def _yield_once():
    yield


def _set_result_unless_done(fut, result):
    if not fut.done():
        fut.set_result(result)


async def sleep(delay, result=None):
    """Suspends for `delay` seconds of the running loop's clock; returns `result`."""
    if delay <= 0:
        await _yield_once()
        return result
    loop = _taskloom.get_running_loop()
    fut = loop.create_future()
    handle = loop.call_later(delay, _set_result_unless_done, fut, result)
    try:
        return await fut
    finally:
        handle.cancel()
