"""python -m orvandel: the edge detector's command line."""

from .cli import main

raise SystemExit(main())
