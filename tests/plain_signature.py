"""Signatures without their annotations, for tests of parameter names and defaults."""

import inspect


def plain_signature(function):
    """str(inspect.signature(function)) without annotations: "(df, column=None)"."""
    signature = inspect.signature(function)
    parameters = [p.replace(annotation=inspect.Parameter.empty) for p in signature.parameters.values()]
    return str(signature.replace(parameters=parameters, return_annotation=inspect.Signature.empty))
