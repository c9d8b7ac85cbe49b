"""The records that a module of the package declares (__mq_declarations__, see
src/support/declarations.hpp), read as the signature tests read them."""


def records_declaring(module, name):
    """Every record of the module that declares `name`, in order: a function, or
    a class member given as "Class.member"."""
    class_name, _, member = name.rpartition(".")
    found = []
    for record in module.__mq_declarations__:
        if not class_name and record[0] == "def" and record[1] == name:
            found.append(record)
        elif class_name and record[0] == "class" and record[1] == class_name:
            found.extend(declared for declared in record[3] if declared[1] == member)
    return found


def parameters_text(params):
    """A record's parameters as a def lists them: "name: annotation", or the bare
    name where none is declared."""
    return ", ".join(f"{param[0]}: {param[1]}" if param[1] else param[0] for param in params)
