"""The distributed route of the estimator: per-chunk kernels on the workers, the small
problems (flows on point types, opening lists, color flows) on the client."""
from .driver import NoNewCentersError, fit_arrays

__all__ = ["NoNewCentersError", "fit_arrays"]
