"""lunor: change-point detection with a native C++ engine.

The package re-exports the public names of the native module
``lunor._lunor_native``.
"""

from . import _lunor_native

__all__ = list(getattr(_lunor_native, "__all__", ("__version__",)))
globals().update({name: getattr(_lunor_native, name) for name in __all__})
__version__ = _lunor_native.__version__
