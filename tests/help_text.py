"""help() output as text, with each signature on one line."""

import pydoc
import re


def help_text(thing):
    """pydoc's plain-text help of `thing`. Python 3.13's help() puts each
    parameter of a long signature on a line of its own; they are joined again."""
    text = pydoc.render_doc(thing, renderer=pydoc.plaintext)
    text = re.sub(r"\(\n[ |]*", "(", text)
    text = re.sub(r",\n[ |]*", ", ", text)
    return re.sub(r"\n[ |]*\)", ")", text)
