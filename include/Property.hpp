// Accessor template for the public attributes of the program's classes.
// nPropType: 1 read-only, 2 write-only, 3 read-write.
#pragma once
#include <cassert>
#include <cstddef>

template <class Container, class ValueType, int nPropType>
class property {
public:
    property() : m_cObject(NULL), Set(NULL), Get(NULL) {}
    // Binds at the declaration, so a class sets up each attribute in the line that declares it.
    property(Container *cObject, ValueType (Container::*pGet)(), void (Container::*pSet)(ValueType value))
        : m_cObject(cObject), Set(NULL), Get(NULL)
    {
        getter(pGet);
        setter(pSet);
    }
    property(const property &) = delete;
    property &operator=(const property &) = delete;

    void setContainer(Container *cObject) { m_cObject = cObject; }

    void setter(void (Container::*pSet)(ValueType value))
    {
        if (nPropType == 2 || nPropType == 3)
            Set = pSet;
        else
            Set = NULL;
    }

    void getter(ValueType (Container::*pGet)())
    {
        if (nPropType == 1 || nPropType == 3)
            Get = pGet;
        else
            Get = NULL;
    }

    ValueType operator=(const ValueType &value)
    {
        assert(m_cObject != NULL);
        assert(Set != NULL);
        (m_cObject->*Set)(value);
        return value;
    }

    operator ValueType() const
    {
        assert(m_cObject != NULL);
        assert(Get != NULL);
        return (m_cObject->*Get)();
    }

private:
    Container *m_cObject;
    void (Container::*Set)(ValueType value);
    ValueType (Container::*Get)();
};

// One attribute in one line: a property over the member m_<Name> with plain accessors Get<Name> and
// Set<Name>. Member and accessors are protected, so the class and its variants can still write a
// read-only attribute; the declarations after the line are public.
#define QX_PLAIN_PROPERTY(Container, ValueType, Name, nPropType)                     \
protected:                                                                           \
    ValueType m_##Name{};                                                            \
    ValueType Get##Name() { return m_##Name; }                                       \
    void Set##Name(ValueType value) { m_##Name = value; }                            \
                                                                                     \
public:                                                                              \
    property<Container, ValueType, nPropType> Name{this, &Container::Get##Name, &Container::Set##Name}

// Properties bound to accessors Get<Name> and Set<Name> that the class writes itself.
#define QX_PROPERTY(Container, ValueType, Name, nPropType) \
    property<Container, ValueType, nPropType> Name{this, &Container::Get##Name, &Container::Set##Name}
#define QX_READONLY_PROPERTY(Container, ValueType, Name) \
    property<Container, ValueType, 1> Name{this, &Container::Get##Name, nullptr}
#define QX_WRITEONLY_PROPERTY(Container, ValueType, Name) \
    property<Container, ValueType, 2> Name{this, nullptr, &Container::Set##Name}
