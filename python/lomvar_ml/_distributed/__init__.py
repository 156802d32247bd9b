"""The distributed route of the estimator: per-chunk kernels on the workers, the small
problems (flows on point types, opening lists, color flows) on the client."""
from .driver import NoNewCentersError, PassTimeoutError, fit_arrays
from .kernels import TooManyTypesError

__all__ = ["NoNewCentersError", "PassTimeoutError", "TooManyTypesError", "fit_arrays"]
