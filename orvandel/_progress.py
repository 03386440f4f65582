"""A one-line progress bar on a text stream, redrawn in place."""

from typing import TextIO


class ProgressBar:
    """`done/total` as a bar; messages printed through it do not tear the bar."""

    WIDTH = 30

    def __init__(self, total: int, stream: TextIO, enabled: bool) -> None:
        self.total = total
        self.done = 0
        self.stream = stream
        self.enabled = enabled

    def render(self) -> str:
        filled = self.WIDTH * self.done // self.total if self.total else self.WIDTH
        return f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {self.done}/{self.total}"

    def _draw(self) -> None:
        self.stream.write("\r" + self.render())
        self.stream.flush()

    def start(self) -> None:
        if self.enabled:
            self._draw()

    def advance(self) -> None:
        self.done += 1
        if self.enabled:
            self._draw()

    def message(self, text: str) -> None:
        """Print a line of its own above the bar."""
        if self.enabled:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        if self.enabled:
            self._draw()
        else:
            self.stream.flush()

    def finish(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()
