// Accessor template for the public attributes of the program's classes.
// nPropType: 1 read-only, 2 write-only, 3 read-write.
#pragma once
#include <cassert>
#include <cstddef>

template <class Container, class ValueType, int nPropType>
class property {
public:
    property() : m_cObject(NULL), Set(NULL), Get(NULL) {}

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

    operator ValueType()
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
