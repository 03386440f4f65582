"""python -m orvandel: the edge detector's command line."""

from .cli import run

run()
